"""dsdteta.png: dsigma/dtheta over the scanned bins and the events given to each, by gnuplot."""

from __future__ import annotations

import shutil
import subprocess
from typing import TYPE_CHECKING, Sequence

from pi0facts import Pair

from .errors import note, os_error_text
from .files import first_line, write_atomically
from .manifest import ScanDirectory, kPlotImage, kPlotScript
from .values import card_number

if TYPE_CHECKING:
    from .summary import SummaryRow


def gp_quote(text: str) -> str:
    """A gnuplot string in single quotes: nothing inside is special but the quote, doubled."""
    return "'" + text.replace("'", "''") + "'"


def plot_script(pair: Pair, rows: Sequence[SummaryRow], xmin: float, total_sigma: float,
                total_events: int) -> str:
    """The gnuplot script that draws scan.tsv into dsdteta.png."""
    low = min(r.centre - r.width / 2 for r in rows)
    high = max(r.centre + r.width / 2 for r in rows)
    pad = 0.02 * (high - low)
    failed = any(not r.done for r in rows)
    words = pair.description
    title = f"{words[0].upper()}{words[1:]}, X = E_π/E_γ ≥ {card_number(xmin)}"
    subtitle = (
        f"σ of the {sum(r.done for r in rows)} bins: {total_sigma:.4g} μb "
        f"(dσ/dθ × bin width), {total_events} events, each at its bin centre"
    )
    not_done = (
        ", '' every ::1 using 1:(strcol(7) eq 'done' ? NaN : 0) with points pt 2 ps 2 lw 2 "
        "lc rgb '#cc3311' title 'job not done: no result' noenhanced"
    )
    script = [
        "set terminal pngcairo size 1000,750 enhanced font 'DejaVu Sans,11'",
        "set encoding utf8",
        f"set output {gp_quote(kPlotImage)}",
        "set datafile separator '\\t'",
        "set datafile missing 'NA'",
        "set grid lc rgb '#dddddd'",
        f"set xrange [{low - pad!r}:{high + pad!r}]",
        "set style fill solid 0.35 border",
        "set multiplot",
        # Top: dsigma/dtheta per bin; bottom: the events given to each bin.
        "set origin 0,0.3",
        "set size 1,0.7",
        "set lmargin 12",
        "set bmargin 1",
        "set format x ''",
        f'set title {gp_quote(title)} . "\\n" . {gp_quote(subtitle)} noenhanced',
        "set ylabel 'dσ/dθ  (μb/rad)'",
        "set yrange [0:*]",
        "set key top right box opaque",
        "plot 'scan.tsv' every ::1 using 1:3:2 with boxes lc rgb '#4477aa' "
        "title 'dσ/dθ of each angle bin (table integral over X ≥ XMIN, no sampling error)' "
        "noenhanced" + (not_done if failed else ""),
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
        "plot 'scan.tsv' every ::1 using 1:5:2 with boxes lc rgb '#999999'",
        "unset multiplot",
    ]
    return "\n".join(script) + "\n"


def draw_plot(scan: ScanDirectory, pair: Pair, rows: Sequence[SummaryRow], xmin: float,
              total_sigma: float, total_events: int) -> None:
    if not shutil.which("gnuplot"):
        note("gnuplot not found, no plot (Debian: apt-get install gnuplot-nox)")
        return
    write_atomically(scan.file(kPlotScript),
                     plot_script(pair, rows, xmin, total_sigma, total_events))
    try:
        done = subprocess.run(["gnuplot", kPlotScript], cwd=scan.path, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
    except OSError as e:
        note(f"gnuplot cannot run, no plot: {os_error_text(e)}")
        return
    if done.returncode != 0:
        note(f"gnuplot failed, no plot: {first_line(done.stderr)}")
    else:
        print(f"plot: {scan.file(kPlotImage)}")
