"""The numbers the pictures of scans plot, computed from the scans' files as plain data.

The events of a scan whose total its multinomial draw shared over its bins
(the default) are an unweighted sample: each stands for sigma / N of the
whole scan, and the bins' counts fluctuate as a random sample's do. Other
scans fix N_b, the events of bin b (the same for every bin, or shares of a
total rounded to whole events and raised to a minimum): the events of bin
b stand for its cross-section sigma_b together, each for sigma_b / N_b,
whatever N_b is; counting them unweighted (N_b / N x sigma) would be right
only where N_b follows sigma_b. Every sampled number here weights
each event so: the sampled dsigma/dtheta of a bin is the sum of the weights
of the events whose own polar angle lies in it, over the bin's width, with
the statistical error sqrt(sum of the squared weights) over the width. The
sampled dsigma/dX is the same over the X bins of the runs' X tables.
"""

from __future__ import annotations

import bisect
import dataclasses
import math
from typing import Callable, Iterable, NamedTuple, Optional, Sequence

from pi0facts import FACTS

from .data import table_angle_bin, table_curve
from .files import Event, read_grid_row
from .scans import ScanBin, ScanResults

__all__ = [
    "AngleSeries",
    "Level",
    "ProcessSum",
    "XSeries",
    "angle_series",
    "content_range",
    "event_angle",
    "log_range",
    "process_sums",
    "rebinned",
    "sum_levels",
    "table_log_range",
    "x_series",
]

# Edges of two grids closer than this (degrees or X) are one edge: the grids
# are multiples of one width, computed by different sums.
kEdgeTolerance = 1e-9


class Level(NamedTuple):
    """A piecewise constant value over [low, high), with its statistical error (0 for a table)."""

    low: float
    high: float
    value: float
    error: float

    @property
    def centre(self) -> float:
        return (self.low + self.high) / 2


@dataclasses.dataclass(frozen=True)
class AngleSeries:
    """dsigma/dtheta of a scan over its angle bins, microbarn per radian."""

    table: tuple[Level, ...]  # SIGMA of each bin, from the cross-section tables
    sampled: tuple[Level, ...]  # the weighted events of each bin over its width
    events: tuple[int, ...]  # the events found in each bin
    outside: int  # events whose polar angle lies in no bin of the scan


@dataclasses.dataclass(frozen=True)
class XSeries:
    """dsigma/dX of a scan, summed over its angle bins, microbarn."""

    # The tables' rows times each bin's width in radians, summed, and integrated over each X
    # bin of the events over its width: the average the events estimate.
    table: tuple[Level, ...]
    sampled: tuple[Level, ...]  # the weighted events of each X bin over DX


@dataclasses.dataclass(frozen=True)
class ProcessSum:
    """Scans of every process on one target, drawn together as their sum."""

    target: str
    scans: tuple[ScanResults, ...]


def event_angle(event: Event) -> float:
    """The polar angle of the pion's momentum, degrees."""
    return math.degrees(math.atan2(math.hypot(event.px, event.py), event.pz))


def _weight(scan: ScanResults, b: ScanBin) -> float:
    """What one event of bin b stands for, microbarn: sigma_b / N_b, or in an unweighted scan
    (its events shared by its multinomial draw) sigma / N of the whole scan."""
    if scan.event_weight is not None:
        return scan.event_weight
    events = b.events
    return b.sigma / events if events > 0 else 0.0


def angle_series(scan: ScanResults, events_of: Callable[[str], Iterable[Event]]) -> AngleSeries:
    """The table's dsigma/dtheta and the weighted events, bin by bin.

    ``events_of`` gives the events of a run's events file. An event is
    counted in the bin its own polar angle lies in and weighted by the bin
    of its job; the counts are kept per pair of bins and weighted at the
    end, so that the sums do not depend on the order of the events.
    """
    bins = scan.bins
    lows = [b.low for b in bins]
    counts: dict[tuple[int, int], int] = {}
    outside = 0
    for source, b in enumerate(bins):
        for run in b.runs:
            for event in events_of(run.events_path):
                theta = event_angle(event)
                at = bisect.bisect_right(lows, theta) - 1
                if at < 0 or theta >= bins[at].high:
                    outside += 1
                    continue
                counts[(at, source)] = counts.get((at, source), 0) + 1
    weights = [_weight(scan, b) for b in bins]
    sampled = []
    found = []
    for at, b in enumerate(bins):
        mine = [(n, weights[source]) for (where, source), n in counts.items() if where == at]
        value = math.fsum(n * w for n, w in mine)
        square = math.fsum(n * w * w for n, w in mine)
        sampled.append(Level(b.low, b.high, value / b.width_rad, math.sqrt(square) / b.width_rad))
        found.append(sum(n for n, _ in mine))
    return AngleSeries(
        table=tuple(Level(b.low, b.high, b.SIGMA, 0.0) for b in bins),
        sampled=tuple(sampled),
        events=tuple(found),
        outside=outside,
    )


def _table_levels(scan: ScanResults) -> tuple[Level, ...]:
    """Each bin's grid row per unit X times the bin's width in radians, summed over the bins."""
    sums: dict[tuple[float, float], list[float]] = {}
    for b in scan.bins:
        cell = table_angle_bin(scan.pair, b.centre)
        if not b.runs or cell is None:
            continue
        curve = table_curve(read_grid_row(scan.pair, cell, b.runs[0].directory), scan.xmin)
        for step in curve.steps:
            sums.setdefault((step.low, step.high), []).append(step.value * b.width_rad)
    return tuple(Level(low, high, math.fsum(v), 0.0) for (low, high), v in sorted(sums.items()))


def x_series(scan: ScanResults) -> XSeries:
    """The table's dsigma/dX and the weighted events of each X bin, over the whole scan.

    An X bin of the runs holds, per job, a count of events; an event of bin
    b weighs sigma_b / N_b, and a bin's density is its weights over DX. The
    table, in steps of E_BIN, is averaged over each X bin: a table read at
    a point would stand above the events at its peak and below in between.
    """
    dx = scan.dx
    counts: dict[int, dict[int, int]] = {}
    centres: dict[int, float] = {}
    weights = [_weight(scan, b) for b in scan.bins]
    for source, b in enumerate(scan.bins):
        for run in b.runs:
            for row in run.x_rows:
                key = round(2 * row.centre / dx)  # the same X bin in every run of the scan
                centres.setdefault(key, row.centre)
                per_bin = counts.setdefault(key, {})
                per_bin[source] = per_bin.get(source, 0) + row.pions
    sampled = []
    for key in sorted(counts):
        mine = counts[key].items()
        value = math.fsum(n * weights[s] for s, n in mine)
        square = math.fsum(n * weights[s] * weights[s] for s, n in mine)
        centre = centres[key]
        sampled.append(Level(centre - dx / 2, centre + dx / 2, value / dx, math.sqrt(square) / dx))
    bins = [(level.low, level.high) for level in sampled]
    table = tuple(Level(low, high, value, 0.0)
                  for (low, high), value in zip(bins, rebinned(_table_levels(scan), bins)))
    return XSeries(table=table, sampled=tuple(sampled))


def rebinned(levels: Sequence[Level], bins: Sequence[tuple[float, float]]) -> list[float]:
    """The piecewise constant LEVELS integrated over each bin (low, high) and divided by its
    width: the average that events counted in the bin estimate. Where no level lies, zero."""
    values = []
    for low, high in bins:
        # Edges computed by different sums differ by rounding: a sliver of overlap that
        # small is no overlap.
        overlaps = [(level.value, min(high, level.high) - max(low, level.low))
                    for level in levels]
        parts = [value * overlap for value, overlap in overlaps
                 if overlap > kEdgeTolerance * (high - low)]
        values.append(math.fsum(parts) / (high - low))
    return values


def _edges(series: Sequence[Sequence[Level]]) -> list[float]:
    edges = sorted({edge for levels in series for level in levels for edge in level[:2]})
    merged: list[float] = []
    for edge in edges:
        if not merged or edge - merged[-1] > kEdgeTolerance:
            merged.append(edge)
    return merged


def _level_at(levels: Sequence[Level], x: float) -> Optional[Level]:
    return next((level for level in levels if level.low <= x < level.high), None)


def sum_levels(series: Sequence[Sequence[Level]]) -> tuple[Level, ...]:
    """The sum of piecewise constant values on the union of their edges.

    Where no series has a level, the sum has none; errors add in quadrature
    (the series are independent samples).
    """
    edges = _edges(series)
    total = []
    for low, high in zip(edges, edges[1:]):
        found = [_level_at(levels, (low + high) / 2) for levels in series]
        parts = [level for level in found if level is not None]
        if parts:
            value = math.fsum(level.value for level in parts)
            error = math.sqrt(math.fsum(level.error * level.error for level in parts))
            total.append(Level(low, high, value, error))
    return tuple(total)


def process_sums(scans: Sequence[ScanResults]) -> tuple[list[ProcessSum], list[str]]:
    """The targets whose scans are one of each process, to be drawn summed (each process
    above its own XMIN, as a sample of both holds them).

    The second value says, for each target with several scans that are not
    so, why it is not summed.
    """
    sums = []
    notes = []
    for target in FACTS.targets:
        mine = [scan for scan in scans if scan.pair.target == target]
        processes = {scan.pair.process for scan in mine}
        if len(mine) < 2:
            continue
        if len(mine) != len(processes) or len(processes) != len(FACTS.processes):
            notes.append(f"the scans on {target} are not one of each process: not summed")
        else:
            sums.append(ProcessSum(target, tuple(mine)))
    return sums, notes


def content_range(series: Iterable[Sequence[Level]]) -> tuple[float, float]:
    """From the first to the last level whose value is above zero, with 3% room either side."""
    spans = [(level.low, level.high) for levels in series for level in levels if level.value > 0]
    if not spans:
        return 0.0, 1.0
    low = min(span[0] for span in spans)
    high = max(span[1] for span in spans)
    pad = 0.03 * (high - low)
    return low - pad, high + pad


def table_log_range(tables: Iterable[Sequence[Level]], sampled: Iterable[Sequence[Level]],
                    depth: float = 1e-6) -> tuple[float, float]:
    """log_range of the events and of the tables down to DEPTH times the tables' top: a table
    falls by tens of decades at its kinematic end, where no event can show."""
    tables = [list(levels) for levels in tables]
    top = max((level.value for levels in tables for level in levels), default=0.0)
    kept = [level for levels in tables for level in levels if level.value >= depth * top]
    return log_range([kept, *sampled])


def log_range(series: Iterable[Sequence[Level]]) -> tuple[float, float]:
    """Whole decades around every value above zero and the tops of their error bars."""
    values = [level.value for levels in series for level in levels if level.value > 0]
    tops = [level.value + level.error for levels in series for level in levels]
    if not values:
        return 0.1, 10.0
    low = 10.0 ** math.floor(math.log10(min(values)))
    high = 10.0 ** math.ceil(math.log10(max(tops)))
    return low, high if high > low else 10 * low
