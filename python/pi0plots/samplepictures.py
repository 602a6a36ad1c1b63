"""The gnuplot pictures of an exported sample, written from the numbers of
``pi0plots.sampledata``.

dsigma/dtheta and dsigma/dX are drawn per process and summed, each series
as its table (a step line, integrated over each plotted bin) and its events
(points with error bars), with a panel of the pulls below and each
series' chi2 and its probability in the caption. The weights' distribution
and the events of each process against the share of sigma its tables give
it are pictures of their own.
"""

from __future__ import annotations

import math
from typing import Sequence

from .gnuplot import Picture, data_block, number, quote, shown, title_lines
from .sampledata import Comparison, ProcessShare
from .samplefiles import SampleFiles
from .scandata import table_log_range
from .scanpictures import kColours, point_rows, step_rows

__all__ = ["comparison_picture", "heading", "processes_picture", "weights_picture"]

kSize = (1000, 1000)  # pixels: the pull panel under the distributions, a caption line a series
kPullRange = 5  # the pull panel's axis runs from minus this to this
kPoints = "pt 7 ps 0.5"


def heading(sample: SampleFiles) -> str:
    """The sample in one line: its files, events, cross-section and kind."""
    name = sample.name
    if sample.parts:
        name += f" ({len(sample.paths)} of {sample.parts} parts)"
    kind = "an unweighted" if sample.unweighted else "a weighted"
    return (f"{name}: {sample.events} events, σ = {shown(sample.sigma)} μb, {kind} sample, "
            "read with HepMC3")


def _caption(c: Comparison) -> str:
    line = (f"{c.key}: χ² = {shown(c.chi2)} for {c.bins} bins, "
            f"P(χ² ≥ that) = {shown(c.probability)}")
    if c.stray:
        line += f"; {c.stray} bins with events where the tables have none"
    return line


def _pull_rows(c: Comparison) -> list[tuple[str, ...]]:
    return [(number(level.centre), "NaN" if math.isnan(pull) else number(pull))
            for level, pull in zip(c.sampled, c.pulls)]


def comparison_picture(output: str, sample: SampleFiles, series: Sequence[Comparison],
                       log: bool, axis: tuple[str, str], bin_text: str) -> Picture:
    """The series (processes, then their sum) over the plotted bins with a pull panel below.

    AXIS is the x label and the y label; BIN_TEXT says the width of the plotted bins.
    """
    name = f"{'dx' if 'X' in axis[0] else 'dteta'}{'_log' if log else ''}"
    blocks = []
    tops = []
    pulls = []
    value = "($2 > 0 ? $2 : NaN)" if log else "2"
    for k, c in enumerate(series):
        colour = f"lc rgb '{kColours[k % len(kColours)]}'"
        blocks += [data_block(f"{name}_table_{k}", step_rows(c.table)),
                   data_block(f"{name}_events_{k}", point_rows(c.sampled)),
                   data_block(f"{name}_pulls_{k}", _pull_rows(c))]
        tops.append(f"${name}_table_{k} using 1:{value} with lines lw 2 {colour} "
                    f"title {quote(c.key + ': tables')} noenhanced")
        tops.append(f"${name}_events_{k} using 1:{value}:4:3 with xyerrorbars {kPoints} "
                    f"{colour} title {quote(c.key + ': events')} noenhanced")
        pulls.append(f"${name}_pulls_{k} using 1:2 with points {kPoints} {colour}")
    lines = [
        heading(sample),
        *(_caption(c) for c in series),
        f"tables: integrated over each plotted bin ({bin_text}), over its width",
        "events: each stands for σw/W (W the sum of the weights read); error bar √Σ(σw/W)² over "
        "the width",
        "pull: (events − table) / the error the table predicts, √(table × σw/W ÷ width)",
    ]
    low = min((lv.low for c in series for lv in (*c.table, *c.sampled)), default=0.0)
    high = max((lv.high for c in series for lv in (*c.table, *c.sampled)), default=1.0)
    commands = [
        f"set xrange [{number(low)}:{number(high)}]",
        "set multiplot",
        "set origin 0,0.28",
        "set size 1,0.72",
        "set lmargin 12",
        "set bmargin 1",
        "set format x ''",
        f"set title {title_lines(lines)} noenhanced",
        f"set ylabel {quote(axis[1])}",
        # The angles fall from the left, X rises to its peak at the right.
        f"set key inside top {'left' if name.startswith('dx') else 'right'} box opaque maxcols 1",
    ]
    if log:
        bottom, top = table_log_range([c.table for c in series], [c.sampled for c in series])
        commands += ["set logscale y", f"set yrange [{number(bottom)}:{number(top)}]",
                     "set format y '10^{%L}'"]
    else:
        commands.append("set yrange [0:*]")
    commands.append("plot " + ", ".join(tops))
    if log:
        commands += ["unset logscale y", "set format y '% h'"]
    commands += [
        "unset title",
        "set origin 0,0",
        "set size 1,0.28",
        "set tmargin 0",
        "set bmargin 4",
        "set format x '% h'",
        f"set xlabel {quote(axis[0])}",
        "set ylabel 'pull'",
        f"set yrange [-{kPullRange}:{kPullRange}]",
        "set ytics 2",
        "unset key",
        "set arrow 1 from graph 0, first 0 to graph 1, first 0 nohead lc rgb '#777777'",
        "plot " + ", ".join(pulls),
        "unset arrow 1",
        "unset multiplot",
        "unset xlabel",
        "set ytics autofreq",
        "set xrange [*:*]",
        "set yrange [*:*]",
        "set tmargin -1",
        "set bmargin -1",
        "set lmargin -1",
        "set origin 0,0",
        "set size 1,1",
        "set key below box maxcols auto",
    ]
    return Picture(output, tuple(blocks), tuple(commands), kSize)


def weights_picture(output: str, sample: SampleFiles) -> Picture:
    """The events by the log10 of their weight."""
    histogram = sample.log10_weights
    width = histogram.width
    rows = [(number((n + 0.5) * width), str(events))
            for n, (events, _, _) in sorted(histogram.bins.items())]
    occupied = [n for n in histogram.bins]
    low = (min(occupied) - 5) * width if occupied else -1.0
    high = (max(occupied) + 6) * width if occupied else 1.0
    mean = sample.sum_of_weights / sample.events if sample.events else math.nan
    lines = [
        heading(sample),
        f"sum of weights W = {shown(sample.sum_of_weights)}, mean weight {shown(mean)}; "
        f"{len(rows)} bins of Δlog10(w) = {shown(width)} hold events"
        + (f"; {sample.nonpositive_weights} weights ≤ 0 not drawn"
           if sample.nonpositive_weights else ""),
        "an unweighted sample has every weight 1; a weighted one (σ_k/N_k)/(σ/N) for an event "
        "of angle bin k",
    ]
    commands = (
        f"set title {title_lines(lines)} noenhanced",
        "set bmargin 6",
        "set xlabel 'log10 of the event weight w'",
        "set ylabel 'events'",
        f"set xrange [{number(low)}:{number(high)}]",
        "set yrange [0:*]",
        # A weighted sample's few weights lie decades apart: a bar of the bins' width would
        # be a hairline, so each stands as a thick line.
        f"plot $weights using 1:2 with impulses lw 4 lc rgb '{kColours[0]}' "
        "title 'events of each weight' noenhanced",
        "set xrange [*:*]",
        "set yrange [*:*]",
    )
    return Picture(output, (data_block("weights", rows),), commands)


def processes_picture(output: str, sample: SampleFiles, shares: Sequence[ProcessShare]) \
        -> Picture:
    """Each process's events, and what its weights stand for, against its share of sigma."""
    rows = [(str(k), number(s.events), number(s.expected), number(s.error),
             number(s.weight_share), s.key)
            for k, s in enumerate(shares)]
    lines = [heading(sample)]
    for s in shares:
        pull = (s.events - s.expected) / s.error if s.error > 0 else math.nan
        lines.append(f"{s.key}: {s.events} events, σ's share of the tables "
                     f"{shown(s.expected)} ± {shown(s.error)} (pull {shown(pull)}); its weights "
                     f"stand for {shown(s.weight_share)}")
    lines.append("an unweighted sample's events follow σ's shares with the binomial error; "
                 "a weighted one's weights carry them")
    commands = (
        f"set title {title_lines(lines)} noenhanced",
        "set bmargin 6",
        "set xlabel 'process'",
        "set ylabel 'events'",
        f"set xrange [-0.6:{number(len(shares) - 0.4)}]",
        "set yrange [0:*]",
        "set boxwidth 0.3 absolute",
        "set style fill solid 0.5 border",
        f"plot $processes using ($1 - 0.16):2:xtic(6) with boxes lc rgb '{kColours[0]}' "
        "title 'events in the files', "
        f"$processes using ($1 + 0.16):5 with boxes lc rgb '{kColours[2]}' "
        "title 'N × the process''s share of the weights', "
        f"$processes using 1:3:4 with yerrorbars pt 7 ps 1 lc rgb '{kColours[1]}' "
        "title 'N × σ_p/σ of the tables, binomial error' noenhanced",
        "unset boxwidth",
        "set xrange [*:*]",
        "set yrange [*:*]",
        "set xtics autofreq",
    )
    return Picture(output, (data_block("processes", rows),), commands, (1000, 700))
