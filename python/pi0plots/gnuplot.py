"""The gnuplot script of the pictures, written from the numbers of ``pi0plots.data``.

Every text taken from the files goes to gnuplot as a single-quoted string
and is drawn without enhanced-text markup. The data go into the script as
data blocks, so that a kept script draws the same pictures alone. Numbers
shown to a reader have four significant digits: the digits that mean
something to a reader.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import tempfile
from typing import Iterable, Optional, Sequence

from pi0facts import FACTS, Pair

from .data import (
    AzimuthHistogram,
    DsHistogram,
    HistogramBin,
    PartialBin,
    TableCurve,
    XHistogram,
)

__all__ = [
    "GnuplotError",
    "Picture",
    "angle_text",
    "azimuth_picture",
    "data_block",
    "draw",
    "ds_picture",
    "quote",
    "run_title",
    "script",
    "x_picture",
]

kGnuplotPackage = "gnuplot-nox"  # Debian's
kSize = (1000, 650)  # pixels, unless a picture says otherwise
kTerminal = "set terminal pngcairo size {},{} enhanced font 'DejaVu Sans,11'"
kPreamble = (
    kTerminal.format(*kSize),
    "set encoding utf8",
    "set grid lc rgb '#dddddd'",
    "set key below box",
)
kFill = "set style fill transparent solid 0.35 border"
kBars = "pt 7 ps 0.25 lc rgb '#223355' title 'statistical error (√N per bin)' noenhanced"
kBoxColour = "lc rgb '#4477aa'"
kCurveColour = "lc rgb '#cc3311'"
kBelowXminColour = "'#aaaaaa'"


@dataclasses.dataclass(frozen=True)
class Picture:
    """One PNG: its data blocks and the commands that draw it from them."""

    output: str  # the PNG file
    blocks: tuple[str, ...]
    commands: tuple[str, ...]
    size: tuple[int, int] = kSize


def quote(text: str) -> str:
    """A gnuplot single-quoted string: no escapes inside, a quote is doubled."""
    return "'" + text.replace("'", "''") + "'"


def title_lines(lines: Sequence[str]) -> str:
    """A gnuplot string expression of the lines joined by newlines."""
    return ' . "\\n" . '.join(quote(line) for line in lines)


def number(value: float) -> str:
    """A number as data: ten digits, more than a picture can show."""
    return f"{value:.10g}"


def exact(value: float) -> str:
    """A number that must land where the generator put it (XMIN, DX)."""
    return f"{value:.15g}"


def shown(value: float) -> str:
    """A number for a reader."""
    return f"{value:.4g}"


def data_block(name: str, rows: Iterable[Sequence[str]]) -> str:
    lines = [f"${name} << EOD"]
    lines += [" ".join(row) for row in rows]
    lines.append("EOD")
    return "\n".join(lines)


def run_title(pair: Optional[Pair]) -> str:
    """The run in words: the pair's description, a first Latin letter capitalised."""
    if pair is None:
        return "(no run title)"
    text = pair.description
    first = text[:1]
    return first.upper() + text[1:] if first.isascii() and first.isalpha() else text


def angle_text(teta_c: float, dteta: float) -> str:
    return f"θ = {shown(teta_c)}° ± {shown(dteta)}° (the centre of the angle bin)"


class GnuplotError(Exception):
    """gnuplot is missing, cannot run, or failed; the message says which, in one line."""


def draw(pictures: Sequence[Picture], folder: str, kept_script: Optional[str] = None) -> None:
    """Draws the pictures with gnuplot through one script into FOLDER (made if missing), the
    script also kept in KEPT_SCRIPT if given.

    Raises GnuplotError, or OSError for a folder or script that cannot be written.
    """
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise GnuplotError(f"gnuplot is not installed; on Debian or Ubuntu: apt-get install "
                           f"{kGnuplotPackage}")
    os.makedirs(folder, exist_ok=True)
    text = script(pictures)
    if kept_script:
        with open(kept_script, "w", encoding="utf-8") as f:
            f.write(text)
    with tempfile.TemporaryDirectory(prefix="pi0plots-") as temporary:
        path = os.path.join(temporary, "plots.gp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        try:
            done = subprocess.run([gnuplot, path], stdin=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        except OSError as error:
            raise GnuplotError(f"cannot run {gnuplot}: {error.strerror}") from None
    if done.returncode != 0:
        said = next((line.strip() for line in done.stderr.splitlines() if line.strip()), "")
        raise GnuplotError(f"gnuplot failed: {said or 'no message'}")


def script(pictures: Sequence[Picture]) -> str:
    """The whole script: the settings, every picture's data, then every picture."""
    parts = list(kPreamble)
    for picture in pictures:
        parts += picture.blocks
    size = kSize
    for picture in pictures:
        if picture.size != size:
            size = picture.size
            parts.append(kTerminal.format(*size))
        parts.append(f"set output {quote(picture.output)}")
        parts += picture.commands
    return "\n".join(parts) + "\n"


# ---------------------------------------------------------------- d2sdtetadx.png


def _histogram_row(b: HistogramBin) -> tuple[str, ...]:
    """Bin centre, value, events, error."""
    return (number(b.centre), number(b.value), str(b.entries), number(b.error))


def x_picture(
    output: str,
    title: str,
    angle: str,
    sigma: float,
    xmin: float,
    histogram: XHistogram,
    partial: Optional[PartialBin],
    curve: Optional[TableCurve],
    axis: tuple[float, float],
) -> Picture:
    """The sampled X histogram with its error bars, over the table curve it was sampled from."""
    e_gamma_gev = FACTS.constants["E_GAMMA"] / 1000
    blocks = [data_block("histogram", (_histogram_row(b) for b in histogram.bins))]
    if partial is not None:
        blocks.append(
            data_block(
                "first_bin",
                [_histogram_row(histogram.bins[0])],
            )
        )
    if curve is not None:
        points = []
        for step in curve.steps:
            points += [(number(edge), number(step.value)) for edge in (step.low, step.high)]
        blocks.append(data_block("row", points))
    heading = [
        title,
        f"{angle}, E_γ = {shown(e_gamma_gev)} GeV",
        f"dσ/dθ = {shown(sigma)} μb/rad for X ≥ XMIN = {shown(xmin)}; "
        f"histogram bins of ΔX = {shown(histogram.dx)}",
    ]
    commands = [
        f"set title {title_lines(heading)} noenhanced",
        # Room under the axis for its label and the key, one line per curve.
        f"set bmargin {8 if partial is None else 10}",
        "set xlabel 'X = E_π / E_γ  (pion energy over photon energy)'",
        "set ylabel 'd^2σ/dX dθ  (μb/rad)'",
        f"set boxwidth {exact(histogram.dx)} absolute",
        f"set xrange [{number(axis[0])}:{number(axis[1])}]",
        "set yrange [0:*]",
        kFill,
    ]
    plots = []
    if partial is not None:
        # The part of the axis below XMIN, where nothing is generated.
        commands.append(
            f"set object 1 rect from {number(partial.low)}, graph 0 to {exact(xmin)}, graph 1 "
            f"behind fs solid 0.25 noborder fc rgb {kBelowXminColour}"
        )
        plots.append(
            f"keyentry with boxes fs solid 0.25 noborder lc rgb {kBelowXminColour} "
            "title 'X < XMIN: not generated'"
        )
    events = (
        f"generated events ({histogram.events}) as d²σ/dX dθ: "
        f"integral {shown(histogram.integral)} μb/rad"
    )
    plots.append(
        f"$histogram using 1:2 with boxes {kBoxColour} title {quote(events)} noenhanced"
    )
    plots.append(f"$histogram using 1:2:4 with yerrorbars {kBars}")
    if partial is not None:
        below = (
            f"first bin {shown(partial.low)} to {shown(partial.high)} lies partly below XMIN: "
            f"only {100 * partial.fraction:.3g}% of it is sampled"
        )
        plots.append(
            "$first_bin using 1:2 with boxes fs pattern 4 border lc rgb '#ee7733' "
            f"title {quote(below)} noenhanced"
        )
    if curve is not None:
        table = (
            "cross-section table at this angle, the sampled distribution: "
            f"integral from XMIN {shown(curve.integral)} μb/rad"
        )
        plots.append(
            f"$row using 1:2 with lines lw 2 {kCurveColour} title {quote(table)} noenhanced"
        )
    commands.append("plot " + ", ".join(plots))
    commands += ["unset boxwidth", "unset object 1", "set xrange [*:*]"]
    return Picture(output, tuple(blocks), tuple(commands))


# ---------------------------------------------------------------- dsdteta.png


def ds_picture(output: str, title: str, angle: str, xmin: float, ds: DsHistogram) -> Picture:
    """d sigma / d theta of every angle bin, with the run's own angle marked."""
    blocks = (
        data_block("dsdteta", ((number(row.angle), number(row.value)) for row in ds.rows)),
        # A vertical marker at TETA_C, as tall as the tallest bin.
        data_block(
            "teta_c", [(number(ds.teta_c), "0"), (number(ds.teta_c), number(ds.top))]
        ),
    )
    heading = [title, f"dσ/dθ per angle bin for X ≥ XMIN = {shown(xmin)}"]
    marker = f"angle of this run's events: {angle}"
    commands = (
        f"set title {title_lines(heading)} noenhanced",
        "set bmargin 7",
        "set xlabel 'polar angle θ of the π0  (degrees)'",
        "set ylabel 'dσ/dθ  (μb/rad)'",
        f"set boxwidth {number(ds.bin_width)} absolute",
        f"set xrange [0:{number(ds.high)}]",
        "set yrange [0:*]",
        kFill,
        f"plot $dsdteta using 1:2 with boxes {kBoxColour} "
        "title 'dσ/dθ of each angle bin, from the cross-section tables', "
        f"$teta_c using 1:2 with lines dt 2 lw 2 {kCurveColour} title {quote(marker)} noenhanced",
        "unset boxwidth",
        "set xrange [*:*]",
    )
    return Picture(output, blocks, commands)


# ---------------------------------------------------------------- phi.png


def azimuth_picture(output: str, title: str, angle: str, azimuth: AzimuthHistogram) -> Picture:
    """The events' azimuth with its statistical errors, over the flat expectation."""
    blocks = (
        data_block(
            "phi",
            (
                (number(b.centre), str(b.entries), number(b.error), number(azimuth.flat))
                for b in azimuth.bins
            ),
        ),
    )
    width = azimuth.bins[0].high - azimuth.bins[0].low
    commands = (
        f"set title {title_lines([title, angle])} noenhanced",
        "set bmargin 7",
        "set xlabel 'azimuth φ = atan2(p_y, p_x) of the π0  (degrees)'",
        f"set ylabel 'events per {width:g}°'",
        f"set boxwidth {width:g} absolute",
        "set xrange [0:360]",
        "set xtics 45",
        "set yrange [0:*]",
        kFill,
        f"plot $phi using 1:2 with boxes {kBoxColour} "
        f"title 'generated events ({azimuth.events})', "
        f"$phi using 1:2:3 with yerrorbars {kBars}, "
        f"$phi using 1:4 with lines dt 2 lw 2 {kCurveColour} "
        f"title 'flat: events / {len(azimuth.bins)}'",
        "unset boxwidth",
        "set xrange [*:*]",
        "set xtics autofreq",
    )
    return Picture(output, blocks, commands)
