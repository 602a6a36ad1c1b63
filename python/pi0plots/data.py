"""The numbers each picture of a run plots, computed from the run's files as plain data.

Nothing here draws or formats: the gnuplot script is written from these
values by ``pi0plots.gnuplot``, and the tests compare them with the result
files.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Iterable, NamedTuple, Optional, Sequence

from pi0facts import FACTS, Pair, angle_bin, energy_bin

from .files import DsRow, Event, GridRow, RunResults, XRow

__all__ = [
    "AzimuthHistogram",
    "DsHistogram",
    "HistogramBin",
    "PartialBin",
    "Step",
    "TableCurve",
    "XHistogram",
    "azimuth_histogram",
    "ds_histogram",
    "partial_first_bin",
    "table_angle_bin",
    "table_curve",
    "x_axis_range",
    "x_bin_width",
    "x_histogram",
]

# Room left on either side of the content of the X axis, as a fraction of its span.
kAxisPadding = 0.03
# XMIN counts as lying inside the first X bin when it is more than this
# fraction of DX above the bin's lower edge (the centres are printed with 15
# digits, so an edge computed from them is off by far less).
kEdgeTolerance = 1e-9


class HistogramBin(NamedTuple):
    """A bin of a histogram of events, with its statistical error."""

    low: float
    high: float
    centre: float
    value: float  # what the bin shows: a count or a count times its weight
    entries: int  # events in the bin
    error: float  # Poisson error of the value: value / sqrt(entries), 0 without events


@dataclasses.dataclass(frozen=True)
class XHistogram:
    """The X table of d2sdtetadx.dat: d2 sigma / dX dtheta of the sampled events."""

    bins: tuple[HistogramBin, ...]
    dx: float  # bin width DX
    integral: float  # sum of the values times DX, microbarn per radian (SIGMA with events)
    events: int


class PartialBin(NamedTuple):
    """A first X bin that starts below XMIN: only its part from XMIN up is sampled."""

    low: float
    high: float
    fraction: float  # (high - XMIN) / DX


class Step(NamedTuple):
    """One energy bin of the grid as a step of a curve over X."""

    low: float
    high: float
    value: float


@dataclasses.dataclass(frozen=True)
class TableCurve:
    """The grid row the events were sampled from, per unit X, from XMIN up."""

    steps: tuple[Step, ...]  # d2 sigma / dX dtheta, microbarn per radian
    integral: float  # from XMIN, microbarn per radian


@dataclasses.dataclass(frozen=True)
class DsHistogram:
    """dsdteta.dat: d sigma / d theta of each angle bin, and the run's own angle bin."""

    rows: tuple[DsRow, ...]
    bin_width: float  # degrees
    high: float  # upper edge of the last bin, degrees
    teta_c: float  # centre of the run's angle bin, degrees
    top: float  # the largest d sigma / d theta, the height of the run's angle marker


@dataclasses.dataclass(frozen=True)
class AzimuthHistogram:
    """Events per azimuth bin, phi = atan2(py, px) from 0 to 360 degrees."""

    bins: tuple[HistogramBin, ...]
    events: int
    flat: float  # events per bin of a flat distribution: events / bins


# ---------------------------------------------------------------- d2sdtetadx.png


def x_bin_width(run: RunResults) -> Optional[float]:
    """DX from the X table: the step between bin centres.

    A table of one row has no step; then its value says it, the table being
    normalised to SIGMA: value x DX = SIGMA. None when neither tells.
    """
    rows = run.x_rows
    if len(rows) >= 2:
        width = rows[1].centre - rows[0].centre
    elif len(rows) == 1 and rows[0].value > 0:
        width = run.sigma / rows[0].value
    else:
        return None
    return width if width > 0 and math.isfinite(width) else None


def x_histogram(rows: Sequence[XRow], dx: float) -> XHistogram:
    """The X table's rows as a histogram; a bin of N events has the error value / sqrt(N)."""
    bins = tuple(
        HistogramBin(
            low=row.centre - dx / 2,
            high=row.centre + dx / 2,
            centre=row.centre,
            value=row.value,
            entries=row.pions,
            error=row.value / math.sqrt(row.pions) if row.pions > 0 else 0.0,
        )
        for row in rows
    )
    return XHistogram(
        bins=bins,
        dx=dx,
        integral=math.fsum(row.value * dx for row in rows),
        events=sum(row.pions for row in rows),
    )


def partial_first_bin(histogram: XHistogram, xmin: float) -> Optional[PartialBin]:
    """The first bin when XMIN lies inside it (XMIN is not a multiple of DX), else None."""
    if not histogram.bins:
        return None
    first = histogram.bins[0]
    if xmin - first.low <= kEdgeTolerance * histogram.dx:
        return None
    return PartialBin(first.low, first.high, (first.high - xmin) / histogram.dx)


def table_angle_bin(pair: Pair, teta_c: float) -> Optional[int]:
    """The angle bin (1 up) of the pair's tables that holds TETA_C, or None outside them.

    On the coarse grid every slot of a bin holds the bin's value, so the
    bin of a run's TETA_C is the row its events were drawn from.
    """
    found = angle_bin(pair, teta_c)
    return None if found is None else found.number


def table_curve(row: GridRow, xmin: float) -> TableCurve:
    """The grid row per unit X: DSDE(ITETA, j) x E_GAMMA over each energy bin j.

    It runs from the bin of XMIN, where sampling starts, to the bin of the X
    table's end; bins the tables do not fill are zero. The first step starts
    at XMIN itself.
    """
    e_gamma = FACTS.constants["E_GAMMA"]
    e_bin = FACTS.constants["E_BIN"]
    last = min(energy_bin(FACTS.x_table_limit), int(FACTS.constants["grid_bins"]))
    steps = []
    for j in range(max(energy_bin(xmin), 1), last + 1):
        low = max((j - 1) * e_bin / e_gamma, xmin)
        high = j * e_bin / e_gamma
        at = j - row.first_bin
        cell = row.values[at] if 0 <= at < len(row.values) else 0.0
        steps.append(Step(low, high, cell * e_gamma))
    return TableCurve(
        steps=tuple(steps),
        integral=math.fsum(step.value * (step.high - step.low) for step in steps),
    )


def x_axis_range(histogram: XHistogram, curve: Optional[TableCurve]) -> tuple[float, float]:
    """Where the histogram has events or the curve is above zero, with a little room.

    The axis never starts below the first bin's lower edge; with no content
    at all it spans the histogram's bins.
    """
    spans = [(b.low, b.high) for b in histogram.bins if b.entries > 0]
    if curve is not None:
        spans += [(s.low, s.high) for s in curve.steps if s.value > 0]
    first = histogram.bins[0].low
    if spans:
        low = min(span[0] for span in spans)
        high = max(span[1] for span in spans)
    else:
        low, high = first, histogram.bins[-1].high
    pad = (high - low) * kAxisPadding
    return max(low - pad, first), high + pad


# ---------------------------------------------------------------- dsdteta.png


def ds_histogram(run: RunResults) -> Optional[DsHistogram]:
    """dsdteta.dat's rows, standing at bin centres 2 DTETA apart; None without rows."""
    if not run.ds_rows:
        return None
    width = 2 * run.dteta
    return DsHistogram(
        rows=run.ds_rows,
        bin_width=width,
        high=run.ds_rows[-1].angle + width / 2,
        teta_c=run.teta_c,
        top=max(row.value for row in run.ds_rows),
    )


# ---------------------------------------------------------------- phi.png


def azimuth_histogram(events: Iterable[Event], bins: int) -> AzimuthHistogram:
    """The events' azimuth atan2(py, px), in degrees from 0 to 360, in ``bins`` equal bins."""
    width = 360 / bins
    counts = [0] * bins
    for event in events:
        phi = math.degrees(math.atan2(event.py, event.px))
        if phi < 0:
            phi += 360
        index = int(phi / width)
        counts[index if index < bins else 0] += 1
    total = sum(counts)
    return AzimuthHistogram(
        bins=tuple(
            HistogramBin(
                low=i * width,
                high=(i + 1) * width,
                centre=(i + 0.5) * width,
                value=float(n),
                entries=n,
                error=math.sqrt(n),
            )
            for i, n in enumerate(counts)
        ),
        events=total,
        flat=total / bins,
    )
