"""The gnuplot pictures of scans, written from the numbers of ``pi0plots.scandata``.

One picture holds one or several series: a scan, or the sum of the scans
of both processes on one target. Each series is drawn as its table (a step
line) and its weighted events (points with statistical error bars) in one
colour; the caption gives each series' events and cross-section.
"""

from __future__ import annotations

import dataclasses
from typing import Optional, Sequence

from pi0facts import Pair

from .gnuplot import Picture, data_block, exact, number, quote, run_title, shown, title_lines
from .scandata import Level, content_range, log_range, table_log_range

__all__ = ["BinSummary", "ProcessBins", "Series", "angle_picture", "caption", "kColours",
           "point_rows", "step_rows", "summary_picture", "x_picture"]

kColours = ("#4477aa", "#cc3311", "#228833", "#aa3377", "#ee7733", "#66ccee", "#555555")
kPoints = "pt 7 ps 0.6"
kSize = (1000, 800)  # pixels: room for a caption line and a key line per series


@dataclasses.dataclass(frozen=True)
class Series:
    """What one scan, or one sum of scans, puts in a picture."""

    key: str  # its short name in the key
    caption: str  # its line in the caption: events and cross-section
    table: tuple[Level, ...]
    sampled: tuple[Level, ...]


def step_rows(levels: Sequence[Level]) -> list[tuple[str, ...]]:
    """A step line through the levels; a blank record breaks it where two do not touch."""
    rows: list[tuple[str, ...]] = []
    for before, level in zip((None, *levels), levels):
        if before is not None and abs(level.low - before.high) > 1e-9 * (level.high - level.low):
            rows.append(())
        value = number(level.value)
        rows += [(number(level.low), value), (number(level.high), value)]
    return rows


def point_rows(levels: Sequence[Level]) -> list[tuple[str, ...]]:
    """Centre, value, error and half width of each level: a point stands for its whole bin."""
    return [
        (
            number(level.centre),
            number(level.value),
            number(level.error),
            number((level.high - level.low) / 2),
        )
        for level in levels
    ]


def _blocks(name: str, series: Sequence[Series]) -> list[str]:
    blocks = []
    for k, s in enumerate(series):
        blocks.append(data_block(f"{name}_table_{k}", step_rows(s.table)))
        blocks.append(data_block(f"{name}_events_{k}", point_rows(s.sampled)))
    return blocks


def _plots(name: str, series: Sequence[Series], log: bool) -> str:
    # On a log axis a zero (a bin left out, an X bin without events) is not drawn.
    value = "($2 > 0 ? $2 : NaN)" if log else "2"
    plots = []
    for k, s in enumerate(series):
        colour = f"lc rgb '{kColours[k % len(kColours)]}'"
        plots.append(
            f"${name}_table_{k} using 1:{value} with lines lw 2 {colour} "
            f"title {quote(s.key + ': tables')} noenhanced"
        )
        plots.append(
            f"${name}_events_{k} using 1:{value}:4:3 with xyerrorbars {kPoints} {colour} "
            f"title {quote(s.key + ': events')} noenhanced"
        )
    return "plot " + ", ".join(plots)


def _heading(first: str, series: Sequence[Series], explanation: Sequence[str]) -> list[str]:
    return [first, *(s.caption for s in series), *explanation]


def _margin(series: Sequence[Series]) -> str:
    """Room under the axis for its label and the key, a line of two entries per series."""
    return f"set bmargin {5 + len(series)}; set key maxcols 2"


def angle_picture(
    output: str, first: str, series: Sequence[Series], log: bool
) -> Picture:
    """dsigma/dtheta of each series over its angle bins, on a linear or a log axis."""
    name = "angle_log" if log else "angle"
    low, high = content_range(s.table for s in series)
    explanation = (
        "tables: dσ/dθ of each angle bin for X ≥ XMIN; events: each weighted w = σ_b/N_b of its "
        "job's bin b (σ/N in a scan of one draw),",
        "summed in the bin of its polar angle, over the bin width, error bar √(Σw²) over the "
        "width",
    )
    commands = [
        f"set title {title_lines(_heading(first, series, explanation))} noenhanced",
        _margin(series),
        "set xlabel 'polar angle θ of the π0  (degrees)'",
        "set ylabel 'dσ/dθ  (μb/rad)'",
        f"set xrange [{number(max(low, 0.0))}:{number(high)}]",
    ]
    if log:
        bottom, top = log_range([*(s.table for s in series), *(s.sampled for s in series)])
        commands += [
            "set logscale y",
            f"set yrange [{number(bottom)}:{number(top)}]",
            "set format y '10^{%L}'",
        ]
    else:
        commands.append("set yrange [0:*]")
    commands.append(_plots(name, series, log))
    commands += ["set xrange [*:*]", "set yrange [*:*]"]
    if log:
        commands += ["unset logscale y", "set format y '% h'"]
    commands.append("set key maxcols auto")
    return Picture(output, tuple(_blocks(name, series)), tuple(commands), kSize)


def x_picture(output: str, first: str, series: Sequence[Series], dx_text: str,
              log: bool = False) -> Picture:
    """dsigma/dX of each series, summed over its angle bins, on a linear or a log axis (where
    a continuum far below a peak shows)."""
    name = "x_log" if log else "x"
    low, high = content_range([*(s.table for s in series), *(s.sampled for s in series)])
    explanation = (
        "tables: the rows of every angle bin times its width in radians, averaged over each X "
        f"bin ({dx_text});",
        "events: each weighted w = σ_b/N_b of its job's bin b (σ/N in a scan of one draw),",
        "over the X bin width, error bar √(Σw²) over the width",
    )
    commands = [
        f"set title {title_lines(_heading(first, series, explanation))} noenhanced",
        _margin(series),
        "set xlabel 'X = E_π / E_γ  (pion energy over photon energy)'",
        "set ylabel 'dσ/dX  (μb)'",
        f"set xrange [{number(low)}:{number(high)}]",
    ]
    if log:
        bottom, top = table_log_range([s.table for s in series], [s.sampled for s in series])
        commands += [
            "set logscale y",
            f"set yrange [{number(bottom)}:{number(top)}]",
            "set format y '10^{%L}'",
        ]
    else:
        commands.append("set yrange [0:*]")
    commands += [_plots(name, series, log), "set xrange [*:*]", "set yrange [*:*]"]
    if log:
        commands += ["unset logscale y", "set format y '% h'"]
    commands.append("set key maxcols auto")
    return Picture(output, tuple(_blocks(name, series)), tuple(commands), kSize)


def caption(key: str, events: int, sigma: float, more: str) -> str:
    """A series' line in a caption: its events and cross-section."""
    return f"{key}: {events} events, σ = {shown(sigma)} μb{more}"


# ---------------------------------------------------------------- a scan's own dsdteta.png


@dataclasses.dataclass(frozen=True)
class BinSummary:
    """An angle bin of a scan as its summary shows it, sampled or not."""

    centre: float  # degrees
    width: float  # degrees
    SIGMA: Optional[float]  # dsigma/dtheta, microbarn per radian; None when its job is not done
    events: int  # given to it
    done: bool


@dataclasses.dataclass(frozen=True)
class ProcessBins:
    """The bins of one process of a scan, with its pair and XMIN."""

    pair: Pair
    xmin: float
    bins: Sequence[BinSummary]


def summary_picture(output: str, groups: Sequence[ProcessBins], total_sigma: float,
                    total_events: int) -> Picture:
    """dsigma/dtheta over a scan's bins above, the events given to each below, the bins whose
    jobs are not done marked: the picture pi0scan draws at the end of a scan. Each process of
    the scan is drawn in a colour of its own."""
    every = [b for g in groups for b in g.bins]
    low = min(b.centre - b.width / 2 for b in every)
    high = max(b.centre + b.width / 2 for b in every)
    pad = 0.02 * (high - low)
    first = groups[0]
    if len(groups) == 1:
        title = f"{run_title(first.pair)}, X = E_π/E_γ ≥ {exact(first.xmin)}"
    else:
        title = "; ".join(f"{run_title(g.pair)}, X ≥ {exact(g.xmin)}" for g in groups)
    subtitle = (f"σ of the {sum(b.done for b in every)} bins: {total_sigma:.4g} μb "
                f"(dσ/dθ × bin width), {total_events} events, each at its bin centre")
    blocks = []
    tops = []
    bottoms = []
    for k, group in enumerate(groups):
        rows = [(number(b.centre), number(b.width),
                 "NaN" if b.SIGMA is None else number(b.SIGMA), str(b.events),
                 "1" if b.done else "0") for b in group.bins]
        name = "bins" if len(groups) == 1 else f"bins_{k}"
        blocks.append(data_block(name, rows))
        colour = "#4477aa" if len(groups) == 1 else kColours[k % len(kColours)]
        label = ("dσ/dθ of each angle bin (table integral over X ≥ XMIN, no sampling error)"
                 if len(groups) == 1 else f"{group.pair.process}: dσ/dθ of each angle bin")
        tops.append(f"${name} using 1:3:2 with boxes lc rgb '{colour}' title {quote(label)} "
                    "noenhanced")
        if not all(b.done for b in group.bins):
            tops.append(f"${name} using 1:($5 > 0 ? NaN : 0) with points pt 2 ps 2 lw 2 "
                        "lc rgb '#cc3311' title 'job not done: no result' noenhanced")
        bottom_colour = "#999999" if len(groups) == 1 else colour
        bottoms.append(f"${name} using 1:4:2 with boxes lc rgb '{bottom_colour}'")
    commands = (
        f"set xrange [{number(low - pad)}:{number(high + pad)}]",
        "set style fill solid 0.35 border",
        "set multiplot",
        # Top: dsigma/dtheta per bin; bottom: the events given to each bin.
        "set origin 0,0.3",
        "set size 1,0.7",
        "set lmargin 12",
        "set bmargin 1",
        "set format x ''",
        f"set title {title_lines([title, subtitle])} noenhanced",
        "set ylabel 'dσ/dθ  (μb/rad)'",
        "set yrange [0:*]",
        "set key top right box opaque",
        "plot " + ", ".join(tops),
        "unset title",
        "set origin 0,0",
        "set size 1,0.3",
        "set tmargin 0",
        "set bmargin 4",
        "set format x '%g'",
        "set xlabel 'polar angle θ of the π0  (degrees)'",
        "set ylabel 'events'",
        "set format y '%g'",
        "set yrange [0:*]",
        "unset key",
        "plot " + ", ".join(bottoms),
        "unset multiplot",
    )
    return Picture(output, tuple(blocks), commands, (1000, 750))
