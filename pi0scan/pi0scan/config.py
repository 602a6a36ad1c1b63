"""The command line, and its validation into the configuration of a scan.

parse_arguments gives the command line as typed (CommandLine, texts as
given); validate checks everything that needs no file and RETURNS a
ScanConfig of parsed values. Neither changes what it was given: --resume
makes a new CommandLine from the manifest's definition (with_definition).
"""

from __future__ import annotations

import argparse
import dataclasses
import enum
import os
from typing import Optional, Sequence

from pi0facts import FACTS, Pair

from . import kVersion
from .definition import Events, ScanDefinition
from .errors import Refused
from .layout import LAYOUT
from .randomness import (CounterChoice, LegacyChoice, RandomChoice, kDefaultSeed, kLastSeed)
from .values import parse_integer, parse_real, short_exponent

kDefaultFirstStream = 1  # stream 0 is the sequence of a plain pi0gen run
kDefaultPoll = 5.0
kMostProcesses = 4096
kDefaultMinEventsPerBin = 1
# More parts of an export than a Slurm array or a folder can sensibly hold.
kMostExportParts = 10000

# sbatch options that the scan sets itself.
kOwnSbatchOptions = (
    "-a", "--array",
    "-D", "--chdir",
    "-o", "--output",
    "-e", "--error",
    "--wrap",
    "--parsable",
    "-W", "--wait",
    "-d", "--dependency",
    "--kill-on-invalid-dep",
)


class BackendKind(enum.Enum):
    LOCAL = "local"
    SLURM = "slurm"


@dataclasses.dataclass(frozen=True)
class CommandLine:
    """The options as given, before any check."""

    scandir: str
    tables: Optional[str] = None
    process: Optional[str] = None
    target: Optional[str] = None
    angles: tuple[str, ...] = ()
    angle_range: Optional[tuple[str, str, str]] = None
    all_bins: bool = False
    xmin: Optional[str] = None
    dx: Optional[str] = None
    events_per_job: Optional[str] = None
    total_events: Optional[str] = None
    min_events_per_bin: Optional[str] = None
    max_events_per_job: Optional[str] = None
    seed: Optional[str] = None
    legacy_streams: bool = False
    first_stream: Optional[str] = None
    stream_step: Optional[str] = None
    copy_tables: bool = False
    resume: bool = False
    fresh: bool = False
    prepare_only: bool = False
    verify: bool = False
    pi0gen: Optional[str] = None
    export: Optional[str] = None
    export_parts: Optional[str] = None
    pi0hepmc: Optional[str] = None
    backend: str = BackendKind.LOCAL.value
    jobs: Optional[str] = None
    partition: Optional[str] = None
    time: Optional[str] = None
    sbatch_args: tuple[str, ...] = ()
    poll: float = kDefaultPoll
    no_plot: bool = False


@dataclasses.dataclass(frozen=True)
class SlurmOptions:
    partition: Optional[str]
    time: Optional[str]
    sbatch_args: tuple[str, ...]
    poll: float  # seconds between looks at the queue


@dataclasses.dataclass(frozen=True)
class ExportChoice:
    """Where the scan's sample goes once its jobs are done: one file, or PARTS parts."""

    file: str  # absolute
    parts: Optional[int]  # None: one file, pi0hepmc without --parts


@dataclasses.dataclass(frozen=True)
class ScanConfig:
    """A checked command line: what the scan is and how it runs."""

    scandir: str
    pair: Pair
    tables: str  # the tables' folder as given
    copy_tables: bool
    angles: tuple[str, ...]  # the --angles items as given
    angle_range: Optional[tuple[str, str, str]]
    all_bins: bool
    xmin: float
    dx: float
    events: Events
    random: RandomChoice
    resume: bool
    fresh: bool
    prepare_only: bool
    verify: bool
    pi0gen: Optional[str]
    export: Optional[ExportChoice]
    pi0hepmc: Optional[str]
    backend: BackendKind
    processes: Optional[int]  # local: processes at a time; None: one per core
    slurm: SlurmOptions
    plot: bool


# ---------------------------------------------------------------- the command line

kDescription = f"""\
Runs pi0gen over an angle scan: one job per angle bin, each in its own
directory SCANDIR/{LAYOUT.jobs_folder}/theta-<bin centre>, on this machine (the default) or
as one Slurm job array. Angles that fall into the same angle bin are merged
into one job. The random numbers come from the counter-based generator under
one seed (--seed), each bin with a job key of its own, so that no two bins of
any scan under one seed share draws; --legacy-streams puts the jobs on
streams of the legacy sequence instead. Re-running the same command skips the
jobs that finished and runs again those that failed or are missing.
"""

kEpilog = f"""\
examples:
  pi0scan --tables examples/tables --process incoherent --target carbon \\
          --all-bins --xmin 0.9 --dx 0.01 --total-events 1000000 \\
          --export carbon.hepmc3 scans/carbon
  pi0scan --tables examples/tables --process omega --target lead \\
          --range 0.25 2.25 0.5 --xmin 0.05 --dx 0.02 --events-per-job 100000 \\
          --backend slurm --partition short --time 00:10:00 scans/omega-lead

SCANDIR then holds {LAYOUT.manifest} (the scan's definition and random choice;
every job's card, seed, key and range of events or stream, pi0gen version,
exit status, result sizes and SHA-256 checksums; the bins left out),
scan.tsv (bin centre, bin width, SIGMA in ub/rad, sigma of the bin = SIGMA x
width in radians in ub, events, job key or stream, status), summary.txt and,
with gnuplot, dsdteta.png.

The default seed is {kDefaultSeed}: the same scan gives the same events; another seed
gives an independent sample.

exit status: 0 every job done (and exported); 1 a job or the export failed,
or the scan could not run; 2 the command line or the scan directory was
refused (nothing was run); 130 interrupted.
"""


def _codes(words: Sequence[str], code_of: dict[str, int]) -> str:
    """The codes and words of the processes or targets: '1 or incoherent, 2 or omega'."""
    return ", ".join(f"{code_of[w]} or {w}" for w in words)


def _process_codes() -> dict[str, int]:
    return {p.process: p.iproc for p in FACTS.pairs}


def _target_codes() -> dict[str, int]:
    return {p.target: p.itarget for p in FACTS.pairs}


def _bins_help() -> str:
    fine = [p for p in FACTS.pairs if p.fine_angle_grid]
    coarse = [p for p in FACTS.pairs if not p.fine_angle_grid]
    parts = [f"{p.angle_bins} of {p.bin_width:g} deg for {p.process} {p.target}" for p in fine]
    if coarse:
        p = coarse[0]
        parts.append(f"{p.angle_bins} of {p.bin_width:g} deg otherwise")
    return f"every angle bin of the pair ({', '.join(parts)})"


def parse_arguments(argv: Sequence[str]) -> CommandLine:
    """The command line as given; argparse itself refuses unknown options (exit status 2)."""
    process_help = ", ".join(
        f"{p.iproc} or {p.process} ({p.process_text})"
        for p in {p.process: p for p in FACTS.pairs}.values()
    )
    parser = argparse.ArgumentParser(
        prog="pi0scan", description=kDescription, epilog=kEpilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("scandir", metavar="SCANDIR", help="the scan directory (made if missing)")
    what = parser.add_argument_group("the scan")
    what.add_argument("--tables", metavar="DIR",
                      help="folder holding the cross-section tables of the pair")
    what.add_argument("--process", metavar="P", help=process_help)
    what.add_argument("--target", metavar="T", help=_codes(FACTS.targets, _target_codes()))
    what.add_argument("--angles", metavar="LIST", action="append",
                      help="polar angles in degrees, e.g. 0.5,1.25,2 (may be repeated)")
    what.add_argument("--range", metavar=("FROM", "TO", "STEP"), nargs=3,
                      help="the angles FROM, FROM+STEP, ... up to TO")
    what.add_argument("--all-bins", action="store_true", help=_bins_help())
    what.add_argument("--xmin", metavar="X",
                      help="XMIN, the smallest pion elasticity E_pi/E_gamma sampled")
    what.add_argument("--dx", metavar="DX", help="DX, the bin width of the X histogram")
    events = what.add_mutually_exclusive_group()
    events.add_argument("--events-per-job", metavar="N", help="NEVENT of every bin")
    events.add_argument(
        "--total-events", metavar="N",
        help="events shared among the bins in proportion to their cross-sections, "
        "every bin with a positive cross-section getting at least --min-events-per-bin",
    )
    what.add_argument(
        "--min-events-per-bin", metavar="M",
        help=f"with --total-events: the fewest events a bin gets (default "
        f"{kDefaultMinEventsPerBin})",
    )
    what.add_argument(
        "--max-events-per-job", metavar="N",
        help="cut a bin of more than N events into parts, each a job of its own "
        "(their events together are those of one run of the whole bin)",
    )
    what.add_argument(
        "--seed", metavar="S",
        help=f"seed of the counter-based generator, 0 to 2^64-1 (default {kDefaultSeed}); "
        "another seed gives an independent sample",
    )
    what.add_argument(
        "--legacy-streams", action="store_true",
        help="the legacy sequence instead: each job on a stream of its own "
        "(256 streams of 2^24 draws)",
    )
    what.add_argument(
        "--first-stream", metavar="K",
        help=f"with --legacy-streams: stream of the first job; the others follow "
        f"(default {kDefaultFirstStream}; a second scan on further streams adds independent "
        "events)",
    )
    what.add_argument(
        "--stream-step", metavar="S",
        help="with --legacy-streams: streams from one job to the next (default 1); S > 1 "
        "leaves each job S streams, for jobs that need more draws than one stream holds",
    )
    what.add_argument(
        "--copy-tables", action="store_true",
        help="copy the tables into each job's directory instead of linking them",
    )
    run = parser.add_argument_group("running")
    run.add_argument(
        "--resume", action="store_true",
        help="run the scan recorded in SCANDIR again, without repeating its definition",
    )
    run.add_argument(
        "--fresh", action="store_true",
        help="remove the jobs and results of an earlier scan in SCANDIR and start afresh",
    )
    run.add_argument("--prepare-only", action="store_true",
                     help="make the job directories and the manifest, run nothing")
    run.add_argument("--verify", action="store_true",
                     help="check the checksums of finished jobs before skipping them")
    run.add_argument(
        "--pi0gen", metavar="PATH",
        help="the pi0gen program (default: $PI0GEN, the one beside pi0scan, or pi0gen on PATH)",
    )
    run.add_argument(
        "--export", metavar="FILE",
        help="once every job is done, write the scan's sample as a HepMC3 file with pi0hepmc "
        "(on Slurm by tasks of the cluster)",
    )
    run.add_argument(
        "--export-parts", metavar="N",
        help="with --export: N files that are each a fair sample of the whole "
        "(pi0hepmc --parts N: FILE's name with .1, .2, ... before its extension)",
    )
    run.add_argument(
        "--pi0hepmc", metavar="PATH",
        help="the pi0hepmc program (default: $PI0HEPMC, the one beside pi0scan, or pi0hepmc "
        "on PATH)",
    )
    run.add_argument("--backend", choices=[k.value for k in BackendKind],
                     default=BackendKind.LOCAL.value, help="where the jobs run (default local)")
    run.add_argument("-j", "--jobs", metavar="N",
                     help="local: processes at a time (default: one per core)")
    run.add_argument("--partition", metavar="NAME", help="slurm: the partition")
    run.add_argument("--time", metavar="LIMIT",
                     help="slurm: time limit of each job, and of the collecting step and each "
                     "export task of --export (sbatch --time)")
    run.add_argument(
        "--sbatch-arg", metavar="ARG", action="append", default=[],
        help="slurm: one more sbatch option, e.g. --sbatch-arg=--qos=short (may be repeated)",
    )
    run.add_argument("--poll", metavar="SECONDS", type=float, default=kDefaultPoll,
                     help="slurm: seconds between looks at the queue (default 5)")
    run.add_argument("--no-plot", action="store_true", help="no gnuplot plot")
    parser.add_argument("--version", action="version", version=f"pi0scan {kVersion}")
    a = parser.parse_args(argv)
    return CommandLine(
        scandir=a.scandir,
        tables=a.tables,
        process=a.process,
        target=a.target,
        angles=tuple(a.angles or ()),
        angle_range=(str(a.range[0]), str(a.range[1]), str(a.range[2])) if a.range else None,
        all_bins=a.all_bins,
        xmin=a.xmin,
        dx=a.dx,
        events_per_job=a.events_per_job,
        total_events=a.total_events,
        min_events_per_bin=a.min_events_per_bin,
        max_events_per_job=a.max_events_per_job,
        seed=a.seed,
        legacy_streams=a.legacy_streams,
        first_stream=a.first_stream,
        stream_step=a.stream_step,
        copy_tables=a.copy_tables,
        resume=a.resume,
        fresh=a.fresh,
        prepare_only=a.prepare_only,
        verify=a.verify,
        pi0gen=a.pi0gen,
        export=a.export,
        export_parts=a.export_parts,
        pi0hepmc=a.pi0hepmc,
        backend=a.backend,
        jobs=a.jobs,
        partition=a.partition,
        time=a.time,
        sbatch_args=tuple(a.sbatch_arg),
        poll=a.poll,
        no_plot=a.no_plot,
    )


def with_definition(given: CommandLine, definition: ScanDefinition,
                    left_out: Sequence[str] = ()) -> CommandLine:
    """The command line of --resume: the scan's definition from its manifest, the rest as given.

    LEFT_OUT holds the centres of the bins the scan left out (no cross-section):
    they are asked for again, and left out again.
    """
    repeated = [given.tables, given.process, given.target, given.angles, given.angle_range,
                given.xmin, given.dx, given.events_per_job, given.total_events,
                given.min_events_per_bin, given.max_events_per_job, given.seed,
                given.first_stream, given.stream_step]
    if any(repeated) or given.all_bins or given.legacy_streams or given.fresh:
        raise Refused("--resume takes the scan's definition from its manifest; "
                      "do not give it again (nor --fresh)")
    events = definition.events
    count = str(events.count)
    random = definition.random
    legacy = isinstance(random, LegacyChoice)
    centres = list(dict.fromkeys([j.theta for j in definition.jobs] + list(left_out)))
    return dataclasses.replace(
        given,
        tables=definition.tables.folder,
        copy_tables=definition.tables.copied,
        process=str(definition.process),
        target=str(definition.target),
        angles=(",".join(centres),),
        xmin=definition.xmin,
        dx=definition.dx,
        total_events=count if events.shared else None,
        events_per_job=None if events.shared else count,
        min_events_per_bin=None if events.min_per_bin is None else str(events.min_per_bin),
        max_events_per_job=None if events.max_per_job is None else str(events.max_per_job),
        seed=None if isinstance(random, LegacyChoice) else str(random.seed),
        legacy_streams=legacy,
        first_stream=str(random.first_stream) if isinstance(random, LegacyChoice) else None,
        stream_step=str(random.stream_step) if isinstance(random, LegacyChoice) else None,
    )


# ---------------------------------------------------------------- validation


def _code(text: str, code_of: dict[str, int], what: str) -> int:
    """The code of a process or target given as its number or its word."""
    codes = {str(c): c for c in code_of.values()} | code_of
    code = codes.get(text.strip().lower())
    if code is None:
        choices = [f"{c} ({w})" for w, c in code_of.items()]
        listed = (f"neither {choices[0]} nor {choices[1]}" if len(choices) == 2
                  else "none of " + ", ".join(choices))
        raise Refused(f"--{what}: '{text}' is {listed}")
    return code


def _needed(value: Optional[str], option: str) -> str:
    if value is None:
        raise Refused(f"--{option} is needed")
    return value


def _events(given: CommandLine) -> Events:
    """The events of the bins: how many, shared or not, the least per bin, the most per job."""
    nevent_max = int(FACTS.constants["nevent_max"])
    if given.events_per_job is not None:
        count = parse_integer(given.events_per_job, "--events-per-job", 1, nevent_max)
        shared = False
    else:
        count = parse_integer(given.total_events or "", "--total-events", 1,
                              FACTS.stream_count * nevent_max)
        shared = True
    least = None
    if given.min_events_per_bin is not None:
        if not shared:
            raise Refused("--min-events-per-bin belongs to --total-events")
        least = parse_integer(given.min_events_per_bin, "--min-events-per-bin", 1, nevent_max)
    elif shared:
        least = kDefaultMinEventsPerBin
    most = (None if given.max_events_per_job is None
            else parse_integer(given.max_events_per_job, "--max-events-per-job", 1, nevent_max))
    return Events(count, shared, least, most)


def _random(given: CommandLine) -> RandomChoice:
    """The generator of the scan: the counter-based one under a seed, or the legacy streams."""
    if given.legacy_streams:
        if given.seed is not None:
            raise Refused("--seed belongs to the counter-based generator, not to "
                          "--legacy-streams: give one of them")
        first = parse_integer(given.first_stream or str(kDefaultFirstStream), "--first-stream",
                              0, FACTS.stream_count - 1)
        step = parse_integer(given.stream_step or "1", "--stream-step", 1, FACTS.stream_count)
        return LegacyChoice(first, step)
    if given.first_stream is not None or given.stream_step is not None:
        raise Refused("--first-stream and --stream-step choose streams of the legacy sequence: "
                      "give --legacy-streams too")
    seed = kDefaultSeed if given.seed is None else parse_integer(given.seed, "--seed", 0,
                                                                 kLastSeed)
    return CounterChoice(seed)


def _export(given: CommandLine) -> Optional[ExportChoice]:
    """Where the scan's sample is exported to, if anywhere."""
    if given.export is None:
        if given.export_parts is not None:
            raise Refused("--export-parts belongs to --export")
        return None
    if given.prepare_only:
        raise Refused("--export and --prepare-only: a scan that only prepares has nothing "
                      "to export")
    if not given.export.strip():
        raise Refused("--export: the file name is empty")
    path = os.path.abspath(given.export)
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise Refused(f"--export: no such folder: {folder}")
    if os.path.isdir(path):
        raise Refused(f"--export: {path} is a folder; give the file to write")
    parts = (None if given.export_parts is None
             else parse_integer(given.export_parts, "--export-parts", 1, kMostExportParts))
    return ExportChoice(path, parts)


def validate(given: CommandLine) -> ScanConfig:
    """Every check of the command line that needs no file; raises Refused."""
    tables = _needed(given.tables, "tables")
    process_text = _needed(given.process, "process")
    target_text = _needed(given.target, "target")
    xmin_text = _needed(given.xmin, "xmin")
    dx_text = _needed(given.dx, "dx")
    if given.events_per_job is None and given.total_events is None:
        raise Refused("--events-per-job or --total-events is needed")
    process = _code(process_text, _process_codes(), "process")
    target = _code(target_text, _target_codes(), "target")
    pair = FACTS.pair(process, target)
    if pair is None:
        raise Refused(f"--process {process_text} --target {target_text}: no such pair")
    xmin = parse_real(xmin_text, "--xmin")
    if not 0.0 <= xmin < 1.0:
        raise Refused(f"--xmin: {xmin_text} is outside [0, 1): "
                      "a pion's elasticity E_pi/E_gamma is below 1")
    dx = parse_real(dx_text, "--dx")
    limit, rows = FACTS.x_table_limit, int(FACTS.constants["nx_size"])
    if not dx > 0 or int(limit / dx) + 1 > rows:
        raise Refused(
            f"--dx: {dx_text} must be at least {short_exponent(limit / rows)} "
            f"(the X table up to {limit:.2g} holds at most {rows} rows)"
        )
    events = _events(given)
    random = _random(given)
    if events.max_per_job is not None and isinstance(random, LegacyChoice):
        raise Refused("--max-events-per-job needs the counter-based generator: a job of the "
                      "legacy sequence cannot run a part of a bin (leave out --legacy-streams)")
    processes = (None if given.jobs is None
                 else parse_integer(given.jobs, "--jobs", 1, kMostProcesses))
    if not given.poll > 0:
        raise Refused("--poll must be positive")
    for option in given.sbatch_args:
        if option.split("=", 1)[0] in kOwnSbatchOptions:
            raise Refused(f"--sbatch-arg {option}: pi0scan sets this sbatch option itself")
    backend = BackendKind(given.backend)
    if backend != BackendKind.SLURM and (given.partition or given.time or given.sbatch_args):
        raise Refused("--partition, --time and --sbatch-arg belong to --backend slurm")
    if backend == BackendKind.SLURM and "\\" in os.path.abspath(given.scandir):
        # Slurm reads a backslash in a log's file name as "take the name
        # literally", which would give every task of the array one log.
        raise Refused(
            f"--backend slurm: the path of {os.path.abspath(given.scandir)} holds a backslash, "
            "which Slurm takes as an escape in the names of the tasks' logs; "
            "choose a scan directory without one"
        )
    return ScanConfig(
        scandir=given.scandir,
        pair=pair,
        tables=tables,
        copy_tables=given.copy_tables,
        angles=given.angles,
        angle_range=given.angle_range,
        all_bins=given.all_bins,
        xmin=xmin,
        dx=dx,
        events=events,
        random=random,
        resume=given.resume,
        fresh=given.fresh,
        prepare_only=given.prepare_only,
        verify=given.verify,
        pi0gen=given.pi0gen,
        export=_export(given),
        pi0hepmc=given.pi0hepmc,
        backend=backend,
        processes=processes,
        slurm=SlurmOptions(given.partition, given.time, given.sbatch_args, given.poll),
        plot=not given.no_plot and not given.prepare_only,
    )
