"""pi0scan: an angle scan of pi0gen runs, on this machine or on a Slurm cluster.

One pi0gen run makes events at a single polar angle, the centre of one angle
bin. A scan covers several angle bins: it makes one working directory per
bin or part of a bin (the tables, the run card, the three empty result
files), gives every job its own random numbers (a job key under the scan's
seed, or a stream of the legacy sequence), runs the jobs, checks and records
their results in a manifest, writes a summary with the cross-section of every
bin and, if asked, exports the sample with pi0hepmc.

Only processes and files are handled here; the events are pi0gen's alone.
Every fact of the generator (pairs, tables, file layouts, streams, limits,
the model's rules) comes from the package pi0facts, the description of the
scan directory from pi0facts.scandir, and the pictures from pi0plots.
Python 3 standard library only.

Modules, from the bottom up:

    errors      the exceptions that end a scan, the exit statuses, the one-line notes
    values      numbers from the command line and for the run card
    files       checksums, writes that are whole or absent, fresh files
    programs    finding the programs pi0scan runs
    bins        the angle bins of a scan: the model's, with their names
    randomness  the scan's generator and seed, each job's key and range or stream
    definition  the scan's definition as the manifest records it
    config      the options (each declared once), their validation into a
                ScanConfig, the processors shared among the jobs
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
    summary     scan.tsv, summary.txt, what is printed, dsdteta.png (pi0plots)
    cli         the command: the order of the steps and the exit status
"""

from pi0facts import FACTS

__all__ = ["kVersion"]

# pi0scan is released with the generator and carries its version.
kVersion = FACTS.generator_version
