"""What a finished pi0scan scan holds, read as numbers: its angle bins, their jobs and events.

A scan directory has a manifest and a folder per job, each job a pi0gen run
of one angle bin or of a part of one. The manifest's names come from the
scan directory's description (``pi0facts.scandir``), which validates it;
each job's results are read as a run's
(``pi0plots.files``).
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Any, Optional

from pi0facts import FACTS, Pair, angle_bin, bin_cross_section, scandir

from .files import RunFileError, RunResults, read_run

__all__ = ["ScanBin", "ScanError", "ScanResults", "is_scan", "read_scan", "read_scans"]


class ScanError(RunFileError):
    """A scan directory that cannot be drawn; the message names it and what to do."""


@dataclasses.dataclass(frozen=True)
class AngleBinOf:
    """An angle bin by its centre and half-width, with its dsigma/dtheta: what a scan's bin
    and an exported sample's bin (read from its run information) both are."""

    centre: float  # TETA_C, degrees
    dteta: float  # DTETA: half the bin width, degrees
    SIGMA: float  # dsigma/dtheta of the bin, microbarn per radian (0 when left out)

    @property
    def low(self) -> float:
        return self.centre - self.dteta

    @property
    def high(self) -> float:
        return self.centre + self.dteta

    @property
    def width_rad(self) -> float:
        return 2.0 * self.dteta * math.pi / 180.0


@dataclasses.dataclass(frozen=True)
class ScanBin(AngleBinOf):
    """An angle bin of a scan: its cross-section and the runs of its jobs (none when left out)."""

    runs: tuple[RunResults, ...]  # the bin's jobs, or its parts

    @property
    def sigma(self) -> float:
        """The bin's cross-section, microbarn: counted once however many parts it has."""
        return bin_cross_section(self.SIGMA, self.dteta)

    @property
    def events(self) -> int:
        """The events of all the bin's jobs, from their X tables' counts."""
        return sum(row.pions for run in self.runs for row in run.x_rows)


@dataclasses.dataclass(frozen=True)
class ScanResults:
    """A finished scan of one process (or one process of a scan of several): its pair, XMIN,
    DX and every bin, the bins left out and those its draw gave no event included."""

    directory: str
    pair: Pair
    xmin: float
    dx: float
    bins: tuple[ScanBin, ...]  # in the order of their angles
    # What every event stands for, microbarn, in a scan whose events its multinomial draw
    # shared (an unweighted sample): sigma / N of the whole scan, all its processes. None: each
    # event of bin b stands for sigma_b / N_b.
    event_weight: Optional[float] = None

    @property
    def sigma(self) -> float:
        """The scan's total cross-section, microbarn: the sum over its bins."""
        return math.fsum(b.sigma for b in self.bins)

    @property
    def events(self) -> int:
        return sum(b.events for b in self.bins)

    @property
    def left_out(self) -> int:
        return sum(1 for b in self.bins if not b.runs and b.SIGMA == 0)

    @property
    def name(self) -> str:
        return os.path.basename(os.path.normpath(self.directory))


def is_scan(directory: str) -> bool:
    return os.path.isfile(os.path.join(directory, scandir.MANIFEST))


def _manifest(directory: str) -> dict[str, Any]:
    """The scan's manifest, checked against the scan directory's description."""
    path = os.path.join(directory, scandir.MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, ValueError) as error:
        raise ScanError(f"cannot read {path}: {getattr(error, 'strerror', None) or error}") \
            from None
    try:
        return scandir.parse(text)
    except scandir.ManifestError as error:
        raise ScanError(f"{path}: {error}; is this a scan directory of this repository's "
                        "pi0scan?") from None


def _left_out_bin(pair: Pair, theta: float, directory: str) -> ScanBin:
    """A bin left out (no cross-section above XMIN): its place on the pair's grid."""
    found = angle_bin(pair, theta)
    if found is None:
        raise ScanError(f"a bin left out in {directory} lies outside the tables: {theta}")
    return ScanBin(found.centre, found.half_width, 0.0, ())


def _bin_of_runs(runs: list[RunResults], directory: str) -> ScanBin:
    first = runs[0]
    for run in runs[1:]:
        if (run.sigma, run.teta_c, run.dteta) != (first.sigma, first.teta_c, first.dteta):
            raise ScanError(
                f"the parts {first.directory} and {run.directory} of one bin in {directory} "
                "disagree on its angle or SIGMA: run them again with pi0scan"
            )
    return ScanBin(first.teta_c, first.dteta, first.sigma, tuple(runs))


def read_scan(directory: str) -> ScanResults:
    """The scan in ``directory`` (of one process: the first of a scan of several); every job
    must be done (ScanError says which is not)."""
    return read_scans(directory)[0]


def read_scans(directory: str) -> list[ScanResults]:
    """Each process of the scan in ``directory``, in the order of their codes; every job must
    be done (ScanError says which is not)."""
    raw = _manifest(directory)
    definition = raw["definition"]
    jobs = raw["jobs"]
    if not jobs:
        raise ScanError(f"the scan in {directory} has no jobs: run pi0scan there first")
    for name, record in jobs.items():
        status = record["status"]
        if status != scandir.STATUS_DONE:
            raise ScanError(
                f"job {name} of the scan in {directory} is {status}, not {scandir.STATUS_DONE}: "
                f"finish the scan first (pi0scan --resume {directory})"
            )
    results = []
    for process in definition["processes"]:
        code = process["process"]
        pair = FACTS.pair(code, definition["target"])
        assert pair is not None  # the manifest's check has found it
        xmin, dx = float(process["xmin"]), float(process["dx"])
        by_bin: dict[str, list[RunResults]] = {}
        for name, record in jobs.items():
            if record["process"] != code:
                continue
            run = read_run(os.path.join(directory, scandir.JOBS_FOLDER, name))
            if run.pair != pair or run.xmin != xmin:
                raise ScanError(
                    f"job {name} in {directory} is not a run of the scan's pair and XMIN: "
                    "run it again with pi0scan"
                )
            by_bin.setdefault(record["theta"], []).append(run)
        bins = [_bin_of_runs(runs, directory) for runs in by_bin.values()]
        for entry in raw["left_out"]:
            if entry["process"] == code:
                bins.append(_left_out_bin(pair, float(entry["theta"]), directory))
        for cell in definition["empty"]:
            if cell["process"] == code:
                found = _left_out_bin(pair, float(cell["theta"]), directory)
                bins.append(dataclasses.replace(found, SIGMA=float(cell["sigma"])))
        bins.sort(key=lambda b: b.centre)
        for before, after in zip(bins, bins[1:]):
            if after.low < before.high - 1e-9 * pair.bin_width:
                raise ScanError(
                    f"the scan in {directory} holds the bin at {before.centre:.4g}° twice: "
                    "is the manifest damaged?"
                )
        results.append(ScanResults(os.path.abspath(directory), pair, xmin, dx, tuple(bins)))
    events = definition["events"]
    if events.get("split") == "multinomial":
        sigma = math.fsum(scan.sigma for scan in results)
        total = sum(scan.events for scan in results)
        results = [dataclasses.replace(scan, event_weight=sigma / total) for scan in results]
    return results
