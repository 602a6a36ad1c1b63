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
from typing import Any, Optional, Sequence

from pi0facts import FACTS, Pair

from pi0facts import scandir

from . import kVersion
from .definition import Events, ScanDefinition, kMultinomial, kProportional
from .errors import Refused
from .randomness import (CounterChoice, LegacyChoice, RandomChoice, kDefaultSeed, kLastSeed)
from .values import parse_integer, parse_real, short_exponent

kDefaultFirstStream = 1  # stream 0 is the sequence of a plain pi0gen run
kDefaultPoll = 5.0
kLongestPoll = 3600.0
kMostProcesses = 4096
kMostThreads = FACTS.limits["pi0gen_threads"]
kDefaultMinEventsPerBin = 1
# The most parts pi0hepmc writes, and the most threads pi0gen takes.
kMostExportParts = FACTS.limits["pi0hepmc_parts"]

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
class ProcessChoice:
    """A process of the scan: its pair with the scan's target, its XMIN and DX."""

    pair: Pair
    xmin: float
    dx: float


@dataclasses.dataclass(frozen=True)
class ScanConfig:
    """A checked command line: what the scan is and how it runs."""

    scandir: str
    choices: tuple[ProcessChoice, ...]  # by IPROC, each once
    tables: str  # the tables' folder as given
    copy_tables: bool
    angles: tuple[str, ...]  # the --angles items as given
    angle_range: Optional[tuple[str, str, str]]
    all_bins: bool
    events: Events
    random: RandomChoice
    resume: bool
    # --resume: the bin centres of each process (IPROC) of the scan, instead of ANGLES
    angles_by_process: Optional[dict[int, tuple[str, ...]]]
    fresh: bool
    prepare_only: bool
    verify: bool
    pi0gen: Optional[str]
    export: Optional[ExportChoice]
    pi0hepmc: Optional[str]
    backend: BackendKind
    processes: Optional[int]  # local: jobs at a time (--jobs); None: pi0scan shares
    threads: Optional[int]  # pi0gen --threads of each job (--threads); None: pi0scan chooses
    slurm: SlurmOptions
    plot: bool

    @property
    def target(self) -> int:
        return self.choices[0].pair.itarget

    @property
    def pair(self) -> Pair:
        """The pair of the scan's first process (its only one, in most scans)."""
        return self.choices[0].pair

    @property
    def xmin(self) -> float:
        return self.choices[0].xmin

    @property
    def dx(self) -> float:
        return self.choices[0].dx

    @property
    def several(self) -> bool:
        """A scan of several processes: its jobs' names begin with their process."""
        return len(self.choices) > 1


def local_processors() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def share_processors(processors: int, to_run: int, jobs: Optional[int],
                     threads: Optional[int]) -> tuple[int, int]:
    """Jobs run at once on this machine, and the threads of each job's pi0gen.

    What the command line leaves open is chosen so that the jobs at once
    times their threads do not exceed PROCESSORS: without --jobs as many
    jobs as processors (over --threads), never more than the TO_RUN jobs;
    without --threads the processors shared among the jobs at once. Each
    is at least 1.
    """
    if jobs is None:
        jobs = max(1, processors // threads) if threads is not None else processors
    at_once = max(1, min(jobs, to_run))
    if threads is None:
        threads = max(1, processors // at_once)
    return at_once, threads


# ---------------------------------------------------------------- the command line

kDescription = f"""\
Runs pi0gen over an angle scan: one job per angle bin, each in its own
directory SCANDIR/{scandir.JOBS_FOLDER}/theta-<bin centre>, on this machine (the default) or
as one Slurm job array. Angles that fall into the same angle bin are merged
into one job. The random numbers come from the counter-based generator under
one seed (--seed), each bin with a job key of its own, so that no two bins of
any scan under one seed share draws; --legacy-streams puts the jobs on
streams of the legacy sequence instead. Re-running the same command skips the
jobs that finished and runs again those that failed or are missing.
"""

kEpilog = f"""\
examples:
  pi0scan --tables examples/tables --process incoherent,omega --target carbon \\
          --all-bins --xmin 0.9,0.05 --dx 0.01 --total-events 1000000 \\
          --export carbon.hepmc3 scans/carbon
  pi0scan --tables examples/tables --process omega --target lead \\
          --range 0.25 2.25 0.5 --xmin 0.05 --dx 0.02 --events-per-job 100000 \\
          --backend slurm --partition short --time 00:10:00 scans/omega-lead

--total-events shares the events over every angle bin of every process by one
multinomial draw from the seed: the scan is an unweighted sample of the
target's whole distribution, every exported event weighing exactly 1
(--proportional shares them in proportion instead, a weighted sample).

SCANDIR then holds {scandir.MANIFEST} (the scan's definition and random choice;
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


def _bins_help() -> str:
    fine = [p for p in FACTS.pairs if p.fine_angle_grid]
    coarse = [p for p in FACTS.pairs if not p.fine_angle_grid]
    parts = [f"{p.angle_bins} of {p.bin_width:g} deg for {p.process} {p.target}" for p in fine]
    if coarse:
        p = coarse[0]
        parts.append(f"{p.angle_bins} of {p.bin_width:g} deg otherwise")
    return f"every angle bin of the pair ({', '.join(parts)})"


# ---------------------------------------------------------------- the options, each once

# The groups of --help.
kScanGroup = "the scan"
kRunGroup = "running"


def option(*flags: str, help: str, group: str = kRunGroup, metavar: Any = None,
           kind: str = "text", defines: bool = False, exclusive: str = "",
           choices: Sequence[str] = (), default: Any = None) -> Any:
    """A field of CommandLine that is also its option: the flags, the help, how it is read.

    KIND: "text" (one value, as typed), "flag" (present or not), "list" (may
    be repeated), "triple" (three values). DEFINES: part of the scan's
    definition, which --resume takes from the manifest instead. EXCLUSIVE
    names a group of options of which one at most may be given.
    """
    empty: Any = {"flag": False, "list": ()}.get(kind, default)
    return dataclasses.field(default=empty, metadata={
        "flags": flags, "help": help, "group": group, "metavar": metavar, "kind": kind,
        "defines": defines, "exclusive": exclusive, "choices": tuple(choices)})


@dataclasses.dataclass(frozen=True)
class CommandLine:
    """The options as given, before any check: every option of pi0scan is declared here once,
    with its help; the parser, --resume and the checks all read these declarations."""

    scandir: str
    tables: Optional[str] = option(
        "--tables", metavar="DIR", group=kScanGroup, defines=True,
        help="folder holding the cross-section tables of the pair")
    process: Optional[str] = option(
        "--process", metavar="P", group=kScanGroup, defines=True,
        help=", ".join(f"{p.iproc} or {p.process} ({p.process_text})"
                       for p in {p.process: p for p in FACTS.pairs}.values())
        + "; several as a comma list (incoherent,omega): one scan of them all")
    target: Optional[str] = option(
        "--target", metavar="T", group=kScanGroup, defines=True,
        help=", ".join(f"{p.itarget} or {p.target}"
                       for p in {p.target: p for p in FACTS.pairs}.values()))
    angles: tuple[str, ...] = option(
        "--angles", metavar="LIST", group=kScanGroup, defines=True, kind="list",
        help="polar angles in degrees, e.g. 0.5,1.25,2 (may be repeated)")
    angle_range: Optional[tuple[str, str, str]] = option(
        "--range", metavar=("FROM", "TO", "STEP"), group=kScanGroup, defines=True,
        kind="triple", help="the angles FROM, FROM+STEP, ... up to TO")
    all_bins: bool = option(
        "--all-bins", group=kScanGroup, defines=True, kind="flag", help=_bins_help())
    xmin: Optional[str] = option(
        "--xmin", metavar="X", group=kScanGroup, defines=True,
        help="XMIN, the smallest pion elasticity E_pi/E_gamma sampled: one value, or one per "
        "process in the order of --process")
    dx: Optional[str] = option(
        "--dx", metavar="DX", group=kScanGroup, defines=True,
        help="DX, the bin width of the X histogram: one value, or one per process")
    events_per_job: Optional[str] = option(
        "--events-per-job", metavar="N", group=kScanGroup, defines=True, exclusive="events",
        help="NEVENT of every bin")
    total_events: Optional[str] = option(
        "--total-events", metavar="N", group=kScanGroup, defines=True, exclusive="events",
        help="events shared over the angle bins of every process by one multinomial draw from "
        "the seed, with the probabilities sigma_bin / sigma_total: an unweighted sample, every "
        "exported weight exactly 1")
    proportional: bool = option(
        "--proportional", group=kScanGroup, defines=True, kind="flag",
        help="with --total-events: share the events in proportion to the bins' "
        "cross-sections, rounded, every bin getting at least --min-events-per-bin: a weighted "
        "sample (the --legacy-streams way, which has no seed to draw from)")
    min_events_per_bin: Optional[str] = option(
        "--min-events-per-bin", metavar="M", group=kScanGroup, defines=True,
        help=f"with --proportional: the fewest events a bin gets (default "
        f"{kDefaultMinEventsPerBin})")
    max_events_per_job: Optional[str] = option(
        "--max-events-per-job", metavar="N", group=kScanGroup, defines=True,
        help="cut a bin of more than N events into parts, each a job of its own (their events "
        "together are those of one run of the whole bin)")
    seed: Optional[str] = option(
        "--seed", metavar="S", group=kScanGroup, defines=True,
        help=f"seed of the counter-based generator, 0 to 2^64-1 (default {kDefaultSeed}); "
        "another seed gives an independent sample")
    legacy_streams: bool = option(
        "--legacy-streams", group=kScanGroup, defines=True, kind="flag",
        help="the legacy sequence instead: each job on a stream of its own (256 streams of "
        "2^24 draws)")
    first_stream: Optional[str] = option(
        "--first-stream", metavar="K", group=kScanGroup, defines=True,
        help=f"with --legacy-streams: stream of the first job; the others follow (default "
        f"{kDefaultFirstStream}; a second scan on further streams adds independent events)")
    stream_step: Optional[str] = option(
        "--stream-step", metavar="S", group=kScanGroup, defines=True,
        help="with --legacy-streams: streams from one job to the next (default 1); S > 1 "
        "leaves each job S streams, for jobs that need more draws than one stream holds")
    copy_tables: bool = option(
        "--copy-tables", group=kScanGroup, kind="flag",
        help="copy the tables into each job's directory instead of linking them")
    resume: bool = option(
        "--resume", kind="flag",
        help="run the scan recorded in SCANDIR again, without repeating its definition")
    fresh: bool = option(
        "--fresh", kind="flag", defines=True,
        help="remove the jobs and results of an earlier scan in SCANDIR and start afresh")
    prepare_only: bool = option(
        "--prepare-only", kind="flag",
        help="make the job directories and the manifest, run nothing")
    verify: bool = option(
        "--verify", kind="flag",
        help="check the checksums of finished jobs before skipping them")
    pi0gen: Optional[str] = option(
        "--pi0gen", metavar="PATH",
        help="the pi0gen program (default: $PI0GEN, the one beside pi0scan, or pi0gen on PATH)")
    export: Optional[str] = option(
        "--export", metavar="FILE",
        help="once every job is done, write the scan's sample as a HepMC3 file with pi0hepmc "
        "(on Slurm by tasks of the cluster)")
    export_parts: Optional[str] = option(
        "--export-parts", metavar="N",
        help="with --export: N files that are each a fair sample of the whole (pi0hepmc "
        "--parts N: FILE's name with .1, .2, ... before its extension)")
    pi0hepmc: Optional[str] = option(
        "--pi0hepmc", metavar="PATH",
        help="the pi0hepmc program (default: $PI0HEPMC, the one beside pi0scan, or pi0hepmc "
        "on PATH)")
    backend: str = option(
        "--backend", choices=[k.value for k in BackendKind], default=BackendKind.LOCAL.value,
        help="where the jobs run (default local)")
    jobs: Optional[str] = option(
        "-j", "--jobs", metavar="N",
        help="local: jobs run at once (default: the processors this process may use, or the "
        "processors over --threads)")
    threads: Optional[str] = option(
        "--threads", metavar="N",
        help=f"threads of each job's pi0gen, 1 to {kMostThreads} (pi0gen --threads; the "
        "events do not depend on it). Local default: the processors shared among the jobs "
        "run at once; slurm default 1, asked of Slurm as --cpus-per-task")
    partition: Optional[str] = option(
        "--partition", metavar="NAME", help="slurm: the partition")
    time: Optional[str] = option(
        "--time", metavar="LIMIT",
        help="slurm: time limit of each job, and of the collecting step and each export task "
        "of --export (sbatch --time)")
    sbatch_args: tuple[str, ...] = option(
        "--sbatch-arg", metavar="ARG", kind="list",
        help="slurm: one more sbatch option, e.g. --sbatch-arg=--qos=short (may be repeated)")
    poll: Optional[str] = option(
        "--poll", metavar="SECONDS",
        help=f"slurm: seconds between looks at the queue (default {kDefaultPoll:g})")
    no_plot: bool = option("--no-plot", kind="flag", help="no gnuplot plot")
    collect_step: Optional[str] = option(
        "--collect-step", metavar="VERSION",
        help="what the cluster runs after a job array of --export: record how the submitted "
        "jobs of the scan in SCANDIR ended (VERSION: the pi0gen that ran them)")
    # Not an option: the bin centres of each process of a resumed scan (IPROC: centres).
    resumed_angles: Optional[dict[int, tuple[str, ...]]] = None


def _declared() -> list[dataclasses.Field[Any]]:
    """The fields of CommandLine that are options, in the order of --help."""
    return [f for f in dataclasses.fields(CommandLine) if "flags" in f.metadata]


def parse_arguments(argv: Sequence[str]) -> CommandLine:
    """The command line as given; argparse itself refuses unknown options (exit status 2)."""
    parser = argparse.ArgumentParser(
        prog="pi0scan", description=kDescription, epilog=kEpilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("scandir", metavar="SCANDIR", help="the scan directory (made if missing)")
    groups: dict[str, Any] = {}
    exclusive: dict[str, Any] = {}
    for field in _declared():
        m = field.metadata
        group = groups.setdefault(m["group"], parser.add_argument_group(m["group"]))
        if m["exclusive"]:
            # One group per name: a group made and left empty breaks argparse's usage line.
            if m["exclusive"] not in exclusive:
                exclusive[m["exclusive"]] = group.add_mutually_exclusive_group()
            group = exclusive[m["exclusive"]]
        settings: dict[str, Any] = {"dest": field.name, "help": m["help"]}
        if m["kind"] == "flag":
            settings["action"] = "store_true"
        else:
            settings["metavar"] = m["metavar"]
        if m["kind"] == "list":
            settings["action"] = "append"
        if m["kind"] == "triple":
            settings["nargs"] = 3
        if m["choices"]:
            settings.update(choices=m["choices"], default=field.default)
            del settings["metavar"]
        group.add_argument(*m["flags"], **settings)
    parser.add_argument("--version", action="version", version=f"pi0scan {kVersion}")
    given = vars(parser.parse_args(argv))
    for field in _declared():
        if field.metadata["kind"] in ("list", "triple"):
            given[field.name] = tuple(given[field.name] or ()) or field.default
    return CommandLine(**given)


def with_definition(given: CommandLine, definition: ScanDefinition,
                    left_out: Sequence[tuple[int, str]] = ()) -> CommandLine:
    """The command line of --resume: the scan's definition from its manifest, the rest as given.

    LEFT_OUT holds the process and centre of the bins the scan left out (no
    cross-section): they are asked for again, and left out again.
    """
    repeated = [f.metadata["flags"][-1] for f in _declared()
                if f.metadata["defines"] and getattr(given, f.name) != f.default]
    if repeated:
        raise Refused(f"--resume takes the scan's definition from its manifest; do not give "
                      f"{', '.join(repeated)} again")
    events = definition.events
    count = str(events.count)
    random = definition.random
    legacy = isinstance(random, LegacyChoice)
    centres = list(dict.fromkeys([j.theta for j in definition.jobs]
                                 + [c.theta for c in definition.empty] + [t for _, t in left_out]))
    processes = definition.processes
    by_process = {p.process: tuple(dict.fromkeys(
        [j.theta for j in definition.jobs if j.process == p.process]
        + [c.theta for c in definition.empty if c.process == p.process]
        + [t for q, t in left_out if q == p.process])) for p in processes}
    return dataclasses.replace(
        given,
        tables=definition.tables.folder,
        copy_tables=definition.tables.copied,
        process=",".join(str(p.process) for p in processes),
        target=str(definition.target),
        angles=(",".join(centres),),
        resumed_angles=by_process,
        xmin=",".join(p.xmin for p in processes),
        dx=",".join(p.dx for p in processes),
        total_events=count if events.shared else None,
        proportional=events.split == kProportional and not legacy,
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


def _events(given: CommandLine, legacy: bool) -> Events:
    """The events of the bins: how many, shared or not and how, the least per bin, the most per
    job. A shared total is a multinomial draw, except with --proportional or on the legacy
    streams (which have no seed to draw from)."""
    nevent_max = int(FACTS.constants["nevent_max"])
    split = None
    if given.events_per_job is not None:
        count = parse_integer(given.events_per_job, "--events-per-job", 1, nevent_max)
        shared = False
        if given.proportional:
            raise Refused("--proportional belongs to --total-events")
    else:
        count = parse_integer(given.total_events or "", "--total-events", 1,
                              FACTS.stream_count * nevent_max)
        shared = True
        split = kProportional if given.proportional or legacy else kMultinomial
    least = None
    if given.min_events_per_bin is not None:
        if not shared:
            raise Refused("--min-events-per-bin belongs to --total-events")
        if split != kProportional:
            raise Refused("--min-events-per-bin belongs to --proportional: the multinomial draw "
                          "gives every bin what it draws (a bin may get none; its cross-section "
                          "stays in the sample's)")
        least = parse_integer(given.min_events_per_bin, "--min-events-per-bin", 1, nevent_max)
    elif split == kProportional:
        least = kDefaultMinEventsPerBin
    most = (None if given.max_events_per_job is None
            else parse_integer(given.max_events_per_job, "--max-events-per-job", 1, nevent_max))
    return Events(count, shared, least, most, split)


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


def _items(text: str, option: str) -> list[str]:
    """The items of a comma list."""
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise Refused(f"{option}: '{text}' has an empty item")
    return items


def _per_process(text: str, option: str, processes: int) -> list[str]:
    """One value for every process, or one per process in the order of --process."""
    items = _items(text, option)
    if len(items) == 1:
        return items * processes
    if len(items) != processes:
        raise Refused(f"{option}: {len(items)} values for {processes} processes: give one value "
                      "for all, or one per process in the order of --process")
    return items


def _xmin(text: str) -> float:
    xmin = parse_real(text, "--xmin")
    if not 0.0 <= xmin < 1.0:
        raise Refused(f"--xmin: {text} is outside [0, 1): "
                      "a pion's elasticity E_pi/E_gamma is below 1")
    return xmin


def _dx(text: str) -> float:
    dx = parse_real(text, "--dx")
    limit, rows = FACTS.x_table_limit, int(FACTS.constants["nx_size"])
    if not dx > 0 or int(limit / dx) + 1 > rows:
        raise Refused(
            f"--dx: {text} must be at least {short_exponent(limit / rows)} "
            f"(the X table up to {limit:.2g} holds at most {rows} rows)"
        )
    return dx


def validate(given: CommandLine) -> ScanConfig:
    """Every check of the command line that needs no file; raises Refused."""
    tables = _needed(given.tables, "tables")
    process_text = _needed(given.process, "process")
    target_text = _needed(given.target, "target")
    xmin_text = _needed(given.xmin, "xmin")
    dx_text = _needed(given.dx, "dx")
    if given.events_per_job is None and given.total_events is None:
        raise Refused("--events-per-job or --total-events is needed")
    target = _code(target_text, {p.target: p.itarget for p in FACTS.pairs}, "target")
    process_texts = _items(process_text, "--process")
    xmin_texts = _per_process(xmin_text, "--xmin", len(process_texts))
    dx_texts = _per_process(dx_text, "--dx", len(process_texts))
    chosen: dict[int, ProcessChoice] = {}
    for text, xmin_item, dx_item in zip(process_texts, xmin_texts, dx_texts):
        process = _code(text, {p.process: p.iproc for p in FACTS.pairs}, "process")
        pair = FACTS.pair(process, target)
        if pair is None:
            raise Refused(f"--process {text} --target {target_text}: no such pair")
        if process in chosen:
            raise Refused(f"--process: {pair.process} is given twice")
        chosen[process] = ProcessChoice(pair, _xmin(xmin_item), _dx(dx_item))
    choices = tuple(chosen[code] for code in sorted(chosen))
    random = _random(given)
    events = _events(given, isinstance(random, LegacyChoice))
    if events.max_per_job is not None and isinstance(random, LegacyChoice):
        raise Refused("--max-events-per-job needs the counter-based generator: a job of the "
                      "legacy sequence cannot run a part of a bin (leave out --legacy-streams)")
    processes = (None if given.jobs is None
                 else parse_integer(given.jobs, "--jobs", 1, kMostProcesses))
    threads = (None if given.threads is None
               else parse_integer(given.threads, "--threads", 1, kMostThreads))
    poll = kDefaultPoll if given.poll is None else parse_real(given.poll, "--poll")
    if not 0 < poll <= kLongestPoll:
        raise Refused(f"--poll: {given.poll} is not a time from above 0 to {kLongestPoll:g} "
                      "seconds")
    for option in given.sbatch_args:
        if option.split("=", 1)[0] in kOwnSbatchOptions:
            raise Refused(f"--sbatch-arg {option}: pi0scan sets this sbatch option itself")
    backend = BackendKind(given.backend)
    if backend != BackendKind.SLURM and (given.partition or given.time or given.sbatch_args):
        raise Refused("--partition, --time and --sbatch-arg belong to --backend slurm")
    if backend == BackendKind.SLURM and processes is not None:
        raise Refused("--jobs belongs to --backend local: Slurm decides how many jobs run at once")
    if backend == BackendKind.LOCAL and processes is not None and threads is not None:
        processors = local_processors()
        if processes * threads > processors:
            raise Refused(
                f"--jobs {processes} with --threads {threads} would run {processes * threads} "
                f"threads at once on the {processors} processors this process may use: give "
                "one of them alone, and pi0scan shares the processors")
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
        choices=choices,
        tables=tables,
        copy_tables=given.copy_tables,
        angles=given.angles,
        angle_range=given.angle_range,
        all_bins=given.all_bins,
        events=events,
        random=random,
        resume=given.resume,
        angles_by_process=given.resumed_angles,
        fresh=given.fresh,
        prepare_only=given.prepare_only,
        verify=given.verify,
        pi0gen=given.pi0gen,
        export=_export(given),
        pi0hepmc=given.pi0hepmc,
        backend=backend,
        processes=processes,
        threads=threads,
        slurm=SlurmOptions(given.partition, given.time, given.sbatch_args, poll),
        plot=not given.no_plot and not given.prepare_only,
    )
