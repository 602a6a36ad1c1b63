"""An exported sample as numbers: its HepMC3 event files read back by pi0sample.

pi0sample (a program of the build, beside pi0hepmc) reads the files with
HepMC3's own reader, as a detector simulation will, plain or compressed,
and writes the events' histograms and each file's run information as JSON;
here that JSON becomes plain data. Several files are the parts of one
sample (pi0hepmc --parts) and are counted together.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import subprocess
import sys
import tempfile
from typing import Any, Mapping, Optional, Sequence

from pi0facts import FACTS, Pair
from pi0facts import programs

from .files import RunFileError
from .scans import AngleBinOf

__all__ = [
    "Histogram",
    "ProcessCounts",
    "SampleBin",
    "SampleError",
    "SampleFiles",
    "SampleProcess",
    "find_pi0sample",
    "fine_angle_width",
    "parse_counts",
    "read_sample",
]

kProgram = "pi0sample"
kBuildFolder = "pi0sample"
# Polar-angle bins of the sample's pictures per slot of the tables' grid:
# finer than every angle bin, and their edges fall on the bins' edges, so
# that the spread of the events across each bin shows.
kFineBinsPerSlot = 5
kMicrobarnPerPicobarn = 1e-6


class SampleError(RunFileError):
    """Event files that cannot be drawn; the message names them and what to do."""


@dataclasses.dataclass(frozen=True)
class Histogram:
    """Bins of one width from 0, by number: events, sum of weights, sum of squared weights."""

    width: float
    bins: Mapping[int, tuple[int, float, float]]


@dataclasses.dataclass(frozen=True)
class ProcessCounts:
    """The events of one process as the files hold them."""

    events: int
    sum_of_weights: float
    theta: Histogram  # the pi0's polar angle, degrees
    x: Histogram  # X = E_pi / E_gamma


@dataclasses.dataclass(frozen=True)
class SampleBin(AngleBinOf):
    """An angle bin of the sample, as its run information lists it."""


@dataclasses.dataclass(frozen=True)
class SampleProcess:
    """A process of the sample: its pair, XMIN, DX and cross-section, its angle bins and the
    directories of its runs (where the tables it was generated from lie)."""

    pair: Pair
    xmin: float
    dx: float
    sigma: float  # microbarn
    events: int  # in the files read, as their run information says
    bins: tuple[SampleBin, ...]
    run_directories: tuple[str, ...]


@dataclasses.dataclass(frozen=True)
class SampleFiles:
    """The files read, the sample they hold and the counts of their events."""

    paths: tuple[str, ...]
    sigma: float  # microbarn: the sample's cross-section, from the run information
    event_sigma: tuple[float, float]  # lowest and highest of the events' own, microbarn
    unweighted: bool
    parts: int  # of the whole sample; 0 for a sample in one file
    processes: tuple[SampleProcess, ...]
    counts: Mapping[int, ProcessCounts]  # by IPROC
    log10_weights: Histogram  # events by log10 of their weight
    nonpositive_weights: int

    @property
    def events(self) -> int:
        return sum(c.events for c in self.counts.values())

    @property
    def sum_of_weights(self) -> float:
        return math.fsum(c.sum_of_weights for c in self.counts.values())

    @property
    def name(self) -> str:
        return os.path.basename(self.paths[0])


def fine_angle_width() -> float:
    """The width of the sample's polar-angle bins, degrees."""
    return float(FACTS.constants["slot_width"]) / kFineBinsPerSlot


def find_pi0sample(program_dir: Optional[str]) -> str:
    """The pi0sample of this build (beside pi0hepmc), by the rule every command follows."""
    found = programs.find_program(kProgram, kBuildFolder, None, program_dir)
    if found is None:
        raise SampleError(
            f"{kProgram} not found: build it (cmake --build --preset release --target "
            f"{kProgram}), or name it in ${kProgram.upper()}"
        )
    return found


def _histogram(raw: Mapping[str, Any]) -> Histogram:
    return Histogram(float(raw["width"]),
                     {int(b[0]): (int(b[1]), float(b[2]), float(b[3])) for b in raw["bins"]})


def _text(run: Mapping[str, str], name: str, path: str) -> str:
    value = run.get(name)
    if value is None:
        raise SampleError(f"{path}: its run information has no {name}: is it an event file of "
                          "this repository's pi0hepmc?")
    return value


def _number(run: Mapping[str, str], name: str, path: str) -> float:
    text = _text(run, name, path)
    try:
        return float(text)
    except ValueError:
        raise SampleError(f"{path}: run attribute {name} is not a number: {text!r}") from None


def _run_directory(directory: str, path: str) -> str:
    """A run's directory as the run information names it: as pi0hepmc was given it, so a
    relative one is relative to where pi0hepmc ran; that is here, or else often the folder
    the file was written to."""
    beside = os.path.join(os.path.dirname(path), directory)
    if os.path.isabs(directory) or os.path.isdir(directory) or not os.path.isdir(beside):
        return directory
    return beside


def _processes(run: Mapping[str, str], path: str, events_in: Mapping[int, int]) \
        -> tuple[SampleProcess, ...]:
    itarget = int(_number(run, "ITARGET", path))
    bins: dict[int, list[SampleBin]] = {}
    for k in range(1, int(_number(run, "bins", path)) + 1):
        iproc = int(_number(run, f"bin{k}.IPROC", path))
        bins.setdefault(iproc, []).append(SampleBin(_number(run, f"bin{k}.TETA_C", path),
                                                    _number(run, f"bin{k}.DTETA", path),
                                                    _number(run, f"bin{k}.SIGMA", path)))
    directories: dict[int, list[str]] = {}
    for k in range(1, int(_number(run, "runs", path)) + 1):
        iproc = int(_number(run, f"run{k}.IPROC", path))
        directories.setdefault(iproc, []).append(
            _run_directory(_text(run, f"run{k}.directory", path), path))
    processes = []
    for i in range(1, int(_number(run, "processes", path)) + 1):
        iproc = int(_number(run, f"process{i}.IPROC", path))
        pair = FACTS.pair(iproc, itarget)
        if pair is None:
            raise SampleError(f"{path}: process {iproc} on target {itarget} is none of the "
                              "pairs of this generator")
        processes.append(SampleProcess(
            pair=pair,
            xmin=_number(run, f"process{i}.XMIN", path),
            dx=_number(run, f"process{i}.DX", path),
            sigma=_number(run, f"process{i}.cross_section_pb", path) * kMicrobarnPerPicobarn,
            events=events_in.get(iproc, 0),
            bins=tuple(sorted(bins.get(iproc, []), key=lambda b: b.centre)),
            run_directories=tuple(directories.get(iproc, [])),
        ))
    return tuple(processes)


def _check_parts(files: Sequence[Mapping[str, Any]]) -> int:
    """The parts of the whole sample (0: one file of a whole sample); refuses files that are
    not parts of one sample, or a part given twice."""
    first = files[0]
    if len(files) == 1:
        return int(first["run"].get("parts", 0))
    same = ("parts", "sample_NEVENT", "cross_section_pb", "seed", "ITARGET")
    seen: dict[str, str] = {}
    for f in files:
        run = f["run"]
        if "part" not in run:
            raise SampleError(f"{f['path']} is a whole sample, not a part: give one whole "
                              "sample, or the parts of one (pi0hepmc --parts)")
        if any(run.get(key) != first["run"].get(key) for key in same):
            raise SampleError(f"{first['path']} and {f['path']} are not parts of one sample: "
                              "give the parts of one export together")
        if run["part"] in seen:
            raise SampleError(f"{seen[run['part']]} and {f['path']} are both part "
                              f"{run['part']}: give each part once")
        seen[run["part"]] = f["path"]
    return int(first["run"]["parts"])


def parse_counts(text: str) -> SampleFiles:
    """pi0sample's JSON as plain data."""
    raw = json.loads(text)
    files = raw["files"]
    parts = _check_parts(files)
    first = files[0]["run"]
    path = files[0]["path"]
    events_in: dict[int, int] = {}
    for f in files:
        run = f["run"]
        for i in range(1, int(_number(run, "processes", f["path"])) + 1):
            iproc = int(_number(run, f"process{i}.IPROC", f["path"]))
            events_in[iproc] = events_in.get(iproc, 0) + int(
                _number(run, f"process{i}.NEVENT", f["path"]))
    counts = {
        int(iproc): ProcessCounts(int(c["events"]), float(c["sum_of_weights"]),
                                  _histogram(c["theta"]), _histogram(c["x"]))
        for iproc, c in raw["processes"].items()
    }
    sigma = raw["cross_section_pb"]
    return SampleFiles(
        paths=tuple(f["path"] for f in files),
        sigma=_number(first, "cross_section_pb", path) * kMicrobarnPerPicobarn,
        event_sigma=(float(sigma["lowest"]) * kMicrobarnPerPicobarn,
                     float(sigma["highest"]) * kMicrobarnPerPicobarn),
        unweighted=_text(first, "weights", path).startswith("every event 1"),
        parts=parts,
        processes=_processes(first, path, events_in),
        counts=counts,
        log10_weights=_histogram(raw["log10_weights"]),
        nonpositive_weights=int(raw["nonpositive_weights"]),
    )


def _run(program: str, arguments: Sequence[str]) -> str:
    """pi0sample's standard output; its progress lines passed on to standard error as they
    come, its last line, the reason of a failure, raised as SampleError."""
    with tempfile.TemporaryFile() as output:
        try:
            process = subprocess.Popen([program, *arguments], stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.PIPE, text=True)
        except OSError as error:
            raise SampleError(f"cannot run {program}: {error.strerror}") from None
        # A line is passed on once the next comes: the last one, if the program fails,
        # is its reason, said once by plot-results.
        last = ""
        assert process.stderr is not None
        with process.stderr:
            for line in process.stderr:
                if line.strip():
                    if last:
                        print(last, file=sys.stderr, flush=True)
                    last = line.strip()
        status = process.wait()
        if status != 0:
            said = last.removeprefix(f"{kProgram}: ")
            raise SampleError(said or f"{program} failed with status {status}")
        if last:
            print(last, file=sys.stderr, flush=True)
        output.seek(0)
        return output.read().decode("utf-8")


def read_sample(paths: Sequence[str], program: str) -> SampleFiles:
    """The event files PATHS (one sample, or the parts of one) read back by PROGRAM
    (pi0sample); SampleError says in one line what is wrong with them."""
    text = _run(program, ["--theta-width", repr(fine_angle_width()), "--", *paths])
    try:
        return parse_counts(text)
    except (ValueError, KeyError, TypeError, IndexError) as error:
        raise SampleError(f"{program} wrote what this plot-results cannot read ({error}): "
                          "are they of one build?") from None
