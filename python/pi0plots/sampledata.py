"""The numbers the pictures of an exported sample plot, against the cross-section tables.

Each event stands for sigma w / W of the sample's cross-section, w its
weight and W the sum of the weights of the files read: an unweighted
sample's events sigma / N each, a weighted one's sigma_k / N_k, and a part
(or several parts) of a sample stands for sigma through its own sum of
weights. The sampled dsigma/dtheta of a plotted bin is the sum of what its
events stand for over the bin's width, with the error sqrt(sum of their
squares) over the width.

The tables' value of a plotted bin is the tables integrated over the bin
and divided by its width: the average a histogram of events estimates,
never the table read at one point. dsigma/dtheta is constant across each
angle bin (the table's integral over X >= XMIN, the bin's SIGMA), so a fine
bin inside an angle bin has its value; dsigma/dX is the sum over the
sample's angle bins of each grid row (steps of E_BIN) times the bin's width
in radians, averaged over each plotted X bin.

A bin's pull compares the events with the table through the error the
table itself predicts: a bin expecting mu = t width / c events, each
standing for c, has the variance t c / width (c the events' own average
sigma w / W, sum of squares over sum, in the bin, or the series' where the
bin has none). chi2 sums the squared pulls of the bins where the table is
above zero; bins with events where the table has none are counted apart.
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Iterable, Mapping, Optional, Sequence

from .data import table_angle_bin, table_curve
from .files import read_grid_row
from .samplefiles import Histogram, SampleError, SampleFiles, SampleProcess, fine_angle_width
from .scandata import Level, rebinned

__all__ = [
    "Comparison",
    "ProcessShare",
    "angle_comparisons",
    "chi_square_probability",
    "process_shares",
    "table_angle_levels",
    "table_x_levels",
    "x_comparisons",
]

# Bin edges closer than this fraction of a bin are one edge.
kEdgeTolerance = 1e-9


@dataclasses.dataclass(frozen=True)
class Comparison:
    """One series of a picture (a process, or the sum of all): its table and events on the
    plotted bins, each bin's pull, and their chi2."""

    key: str
    table: tuple[Level, ...]
    sampled: tuple[Level, ...]
    pulls: tuple[float, ...]  # per plotted bin; NaN where the table is zero
    chi2: float
    bins: int  # in chi2: its degrees of freedom
    stray: int  # bins with events where the table has none

    @property
    def probability(self) -> float:
        return chi_square_probability(self.chi2, self.bins)


@dataclasses.dataclass(frozen=True)
class _Sums:
    """A plotted bin's events: how many, and the sum and the sum of squares of what each
    stands for (microbarn)."""

    events: int = 0
    total: float = 0.0
    squares: float = 0.0

    def __add__(self, other: _Sums) -> _Sums:
        return _Sums(self.events + other.events, self.total + other.total,
                     self.squares + other.squares)


# ---------------------------------------------------------------- the tables


def _curve_levels(process: SampleProcess, tables: Optional[str]) \
        -> list[tuple[float, tuple[Level, ...]]]:
    """Each angle bin's width in radians and its grid row per unit X from XMIN up, read from
    TABLES or else from the first run directory of the process."""
    folder = tables if tables is not None else process.run_directories[0]
    if tables is None and not os.path.isdir(folder):
        raise SampleError(
            f"the {process.pair.process} runs of the sample are not at {folder}, where its run "
            "information puts them (relative to where pi0hepmc ran): give the cross-section "
            "tables with --tables DIR"
        )
    found = []
    for b in process.bins:
        cell = table_angle_bin(process.pair, b.centre)
        if cell is None:
            continue
        curve = table_curve(read_grid_row(process.pair, cell, folder), process.xmin)
        found.append((b.width_rad,
                      tuple(Level(s.low, s.high, s.value, 0.0) for s in curve.steps)))
    return found


def table_angle_levels(process: SampleProcess, tables: Optional[str]) -> tuple[Level, ...]:
    """dsigma/dtheta of each of the process's angle bins: its grid row integrated from XMIN."""
    levels = []
    for b, (_, steps) in zip(process.bins, _curve_levels(process, tables)):
        value = math.fsum(s.value * (s.high - s.low) for s in steps)
        levels.append(Level(b.low, b.high, value, 0.0))
    return tuple(levels)


def table_x_levels(process: SampleProcess, tables: Optional[str]) -> tuple[Level, ...]:
    """dsigma/dX of the process, in the grid's energy steps: every angle bin's row times its
    width in radians, summed."""
    sums: dict[tuple[float, float], list[float]] = {}
    for width, steps in _curve_levels(process, tables):
        for s in steps:
            sums.setdefault((s.low, s.high), []).append(s.value * width)
    return tuple(Level(low, high, math.fsum(v), 0.0) for (low, high), v in sorted(sums.items()))


# ---------------------------------------------------------------- comparing


def _span(width: float, table: Sequence[Level], histograms: Iterable[Histogram]) -> range:
    """The numbers of the plotted bins: from the first where the table or the events have
    something to the last."""
    numbers = [n for h in histograms for n in h.bins]
    for level in table:
        if level.value > 0:
            numbers.append(math.floor(level.low / width + kEdgeTolerance))
            numbers.append(math.ceil(level.high / width - kEdgeTolerance) - 1)
    if not numbers:
        return range(0)
    return range(min(numbers), max(numbers) + 1)


def _compare(key: str, width: float, unit: float, table: Sequence[Level],
             sums: Mapping[int, _Sums], numbers: range) -> Comparison:
    """The table (integrated over each plotted bin) and the events on the bins NUMBERS of
    WIDTH, each divided by the width in the unit of the picture's axis (WIDTH times UNIT)."""
    span = width * unit
    every = [s for s in sums.values() if s.events]
    fallback = (math.fsum(s.squares for s in every) / math.fsum(s.total for s in every)
                if every else 0.0)
    edges = [(n * width, (n + 1) * width) for n in numbers]
    table_values = rebinned(table, edges)
    table_levels, sampled, pulls = [], [], []
    chi2: list[float] = []
    stray = 0
    for (low, high), n, t in zip(edges, numbers, table_values):
        s = sums.get(n, _Sums())
        value = s.total / span
        table_levels.append(Level(low, high, t, 0.0))
        sampled.append(Level(low, high, value, math.sqrt(s.squares) / span))
        stands = s.squares / s.total if s.events and s.total > 0 else fallback
        if t > 0 and stands > 0:
            pull = (value - t) / math.sqrt(t * stands / span)
            pulls.append(pull)
            chi2.append(pull * pull)
        else:
            pulls.append(math.nan)
            stray += 1 if s.events else 0
    return Comparison(key, tuple(table_levels), tuple(sampled), tuple(pulls), math.fsum(chi2),
                      len(chi2), stray)


def _sums(histogram: Histogram, stands_for: float) -> dict[int, _Sums]:
    return {n: _Sums(events, stands_for * total, stands_for * stands_for * squares)
            for n, (events, total, squares) in histogram.bins.items()}


def _add(many: Iterable[Mapping[int, _Sums]]) -> dict[int, _Sums]:
    total: dict[int, _Sums] = {}
    for sums in many:
        for n, s in sums.items():
            total[n] = total.get(n, _Sums()) + s
    return total


def _comparisons(sample: SampleFiles, tables: Sequence[tuple[Level, ...]], axis: str,
                 unit: float) -> list[Comparison]:
    """Each process's comparison, then (with several) their sum, on one grid of bins."""
    stands_for = sample.sigma / sample.sum_of_weights if sample.sum_of_weights > 0 else 0.0
    histograms = []
    for process in sample.processes:
        counts = sample.counts.get(process.pair.iproc)
        histograms.append(None if counts is None else getattr(counts, axis))
    present = [h for h in histograms if h is not None]
    if present:
        width = present[0].width
    else:
        width = fine_angle_width() if axis == "theta" else min(p.dx for p in sample.processes)
    sums = [{} if h is None else _sums(h, stands_for) for h in histograms]
    numbers = _span(width, [level for t in tables for level in t], present)
    found = [_compare(p.pair.process, width, unit, t, s, numbers)
             for p, t, s in zip(sample.processes, tables, sums)]
    if len(found) > 1:
        table = tuple(Level(a.low, a.high, math.fsum(c.table[i].value for c in found), 0.0)
                      for i, a in enumerate(found[0].table))
        found.append(_compare("sum", width, unit, table, _add(sums), numbers))
    return found


def angle_comparisons(sample: SampleFiles, tables: Optional[str]) -> list[Comparison]:
    """dsigma/dtheta (microbarn per radian) of each process and of their sum."""
    levels = [table_angle_levels(p, tables) for p in sample.processes]
    return _comparisons(sample, levels, "theta", math.pi / 180.0)


def x_comparisons(sample: SampleFiles, tables: Optional[str]) -> list[Comparison]:
    """dsigma/dX (microbarn) of each process and of their sum, over all its angle bins."""
    levels = [table_x_levels(p, tables) for p in sample.processes]
    return _comparisons(sample, levels, "x", 1.0)


# ---------------------------------------------------------------- the processes' shares


@dataclasses.dataclass(frozen=True)
class ProcessShare:
    """A process's events in the files against the share of sigma its tables give it."""

    key: str
    events: int
    expected: float  # N sigma_p / sigma, from the tables
    error: float  # of an unweighted sample's count: sqrt(N s (1 - s))
    weight_share: float  # N W_p / W: what the process's events stand for, as events


def process_shares(sample: SampleFiles, tables: Optional[str]) -> list[ProcessShare]:
    sigmas = [math.fsum(level.value * math.radians(level.high - level.low)
                        for level in table_angle_levels(p, tables)) for p in sample.processes]
    total = math.fsum(sigmas)
    n = sample.events
    weights = sample.sum_of_weights
    shares = []
    for process, sigma in zip(sample.processes, sigmas):
        counts = sample.counts.get(process.pair.iproc)
        share = sigma / total if total > 0 else 0.0
        shares.append(ProcessShare(
            key=process.pair.process,
            events=counts.events if counts else 0,
            expected=n * share,
            error=math.sqrt(n * share * (1 - share)),
            weight_share=n * (counts.sum_of_weights if counts else 0.0) / weights
            if weights > 0 else 0.0,
        ))
    return shares


# ---------------------------------------------------------------- chi2 probability


def _lower_series(a: float, x: float) -> float:
    """The regularised lower incomplete gamma function P(a, x) by its series (x < a + 1)."""
    term = total = 1.0 / a
    k = a
    while abs(term) > abs(total) * 1e-16:
        k += 1
        term *= x / k
        total += term
    return total * math.exp(-x + a * math.log(x) - math.lgamma(a))


def _upper_fraction(a: float, x: float) -> float:
    """The regularised upper incomplete gamma function Q(a, x) by its continued fraction
    (x >= a + 1), evaluated by the modified Lentz method."""
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 10000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return h * math.exp(-x + a * math.log(x) - math.lgamma(a))


def chi_square_probability(chi2: float, degrees: int) -> float:
    """The probability of a chi2 at least this large with DEGREES degrees of freedom."""
    if degrees <= 0:
        return math.nan
    if chi2 <= 0:
        return 1.0
    a, x = degrees / 2.0, chi2 / 2.0
    return 1.0 - _lower_series(a, x) if x < a + 1.0 else _upper_fraction(a, x)
