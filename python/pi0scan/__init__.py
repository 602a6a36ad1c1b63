"""pi0scan: an angle scan of pi0gen runs, on this machine or on a Slurm cluster.

One pi0gen run makes events at a single polar angle, the centre of one angle
bin. A scan covers several angle bins: it makes one working directory per
bin or part of a bin (the tables, the run card, the three empty result
files), gives every job its own random numbers (a job key under the scan's
seed, or a stream of the legacy sequence), runs the jobs, checks and records
their results in a manifest, writes a summary with the cross-section of every
bin and, if asked, exports the sample with pi0hepmc.

Only processes and files are handled here; the events are pi0gen's alone.
Every fact of the generator (pairs, tables, file layouts, streams, limits)
comes from the package pi0facts, the names of the scan directory that other
programs read from scan_layout.json. Python 3 standard library only.

Modules, from the bottom up:

    errors      the exceptions that end a scan, the exit statuses, the one-line notes
    values      numbers from the command line and for the run card
    files       checksums, writes that are whole or absent, fresh files
    layout      the names of the scan directory that other programs read
    bins        the angle bins of a pair, computed as pi0gen computes them
    randomness  the scan's generator and seed, each job's key and range or stream
    definition  the scan's definition as the manifest records it
    config      the command line, and its validation into a ScanConfig
    jobs        the jobs, their status, their manifest records and folders
    plan        requested angles to jobs: shared events, bins left out, parts,
                random numbers
    manifest    the manifest and the scan directory (its lock, its layout)
    pi0gen      finding and asking pi0gen; the run for the bins' cross-sections
    export      pi0hepmc: finding it, its command and files, an export up to date
    results     what a finished run left in its directory
    progress    the progress line
    backends    where the jobs run: Backend, and its local and Slurm kinds
    collect     the collecting step on a Slurm cluster, before the export
    plot        dsdteta.png through gnuplot
    summary     scan.tsv, summary.txt and what is printed
    cli         the command: the order of the steps and the exit status
"""

from pi0facts import FACTS

__all__ = ["kVersion"]

# pi0scan is released with the generator and carries its version.
kVersion = FACTS.generator_version
