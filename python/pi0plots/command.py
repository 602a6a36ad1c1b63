"""tools/plot-results: the pictures of a finished pi0gen run or of scans, drawn with gnuplot."""

from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn, Optional, Sequence

from pi0facts import FACTS
from pi0facts import scandir

from .data import (
    TableCurve,
    azimuth_histogram,
    ds_histogram,
    partial_first_bin,
    table_angle_bin,
    table_curve,
    x_axis_range,
    x_bin_width,
    x_histogram,
)
from .files import RunFileError, RunResults, events, read_grid_row, read_run
from .gnuplot import (
    GnuplotError,
    kGnuplotPackage,
    Picture,
    angle_text,
    azimuth_picture,
    ds_picture,
    draw,
    run_title,
    shown,
    x_picture,
)
from .scandata import angle_series, process_sums, sum_levels, x_series
from .scanpictures import Series, caption
from .scanpictures import angle_picture as scan_angle_picture
from .scanpictures import x_picture as scan_x_picture
from .scans import ScanResults, is_scan, read_scans

__all__ = ["PlotError", "main", "run_pictures", "scan_pictures"]

kName = "plot-results"
kXPicture = "d2sdtetadx.png"
kDsPicture = "dsdteta.png"
kAzimuthPicture = "phi.png"
kAzimuthBins = 36  # of 10 degrees
kScanAnglePicture = "scan-dsdteta.png"
kScanAngleLogPicture = "scan-dsdteta-log.png"
kScanXPicture = "scan-dsdx.png"
kScriptVariable = "PLOT_RESULTS_SCRIPT"
kDefaultWorkdir = os.path.join("run", "incoherent-carbon")

kDescription = """\
Draws the pictures of a finished pi0gen run as PNG files, with gnuplot:

  d2sdtetadx.png  d2sigma/dX dtheta against X: the sampled histogram with its
                  statistical errors, and the cross-section table row it was
                  sampled from drawn over it. The X axis ends where the
                  histogram and the row end (the X table of the file runs on
                  to X = {x_table_end:.2g} with nothing in it). A first bin that
                  starts below XMIN is marked: only its part from XMIN up is
                  sampled, so it comes out lower than its neighbours.
  dsdteta.png     dsigma/dtheta against theta, one value per angle bin
  phi.png         the azimuth of the events with statistical errors, which
                  should come out flat

Given a scan directory of pi0scan (one holding {manifest}, every job
done), and with --with any further scans, it draws their pictures instead:

  scan-dsdteta.png      dsigma/dtheta against theta over the scans' angle
                        bins: the cross-section tables (SIGMA of each bin)
                        and the sampled events, on a linear axis
  scan-dsdteta-log.png  the same on a log axis (bins without cross-section
                        are not drawn there)
  scan-dsdx.png         dsigma/dX against X summed over each scan's angle
                        bins: the tables and the sampled events

The sampled points weight every event of angle bin b by sigma_b / N_b, the
bin's cross-section over its events (all its jobs, a bin cut into parts
counted once), which is what the event stands for whatever share of the
events the bin was given: the points estimate dsigma/dtheta (or dsigma/dX)
for scans of --events-per-job as for those of --total-events with a minimum
per bin. An event counts in the angle bin of its own polar angle; the error
bar is the square root of the sum of the squared weights. Each scan is one
colour; with the scans of both processes on one target given, their sum is
drawn too. The caption gives each scan's events and sigma (the sum over its
bins of SIGMA x bin width in radians; bins left out have none).
"""

kEpilog = f"""\
WORKDIR holds the run's three result files and the cross-section tables it
read (as tools/run-example leaves them), or is a scan directory, whose jobs'
folders hold the same. Numbers are shown with four
significant digits. With {kScriptVariable}=FILE in the environment the gnuplot
script, the data included, is also kept in FILE, for changing a picture by
hand. Needs gnuplot (Debian package {kGnuplotPackage}).
"""


class PlotError(Exception):
    """A problem that stops the plotting; the message says what to do."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{kName}: {message} (see {kName} --help)\n")


def _parse(argv: Sequence[str], default_workdir: str) -> argparse.Namespace:
    parser = _Parser(
        prog=kName,
        description=kDescription.format(
            x_table_end=FACTS.x_table_limit, manifest=scandir.MANIFEST
        ),
        epilog=kEpilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "workdir",
        nargs="?",
        default=default_workdir,
        metavar="WORKDIR",
        help=f"working directory of the run, or a scan directory (default: {kDefaultWorkdir}, "
        "where tools/run-example puts the carbon example when run from the repository's root)",
    )
    parser.add_argument(
        "outdir",
        nargs="?",
        metavar="OUTDIR",
        help="where the pictures go (default: WORKDIR); created if missing",
    )
    parser.add_argument(
        "--with",
        dest="more",
        action="append",
        default=[],
        metavar="SCANDIR",
        help="another scan to draw in the same pictures as the scan WORKDIR (repeatable): "
        "carbon against lead, or both processes on one target and their sum",
    )
    return parser.parse_args(list(argv))


def _note(message: str) -> None:
    print(f"{kName}: {message}", file=sys.stderr)


def _table_curve(run: RunResults, notes: list[str]) -> Optional[TableCurve]:
    """The grid row the run's events were drawn from, or None (said in ``notes``)."""
    if run.pair is None:
        notes.append(
            "the run's pair is none of the four (its result files carry no run title): "
            "no cross-section table row drawn"
        )
        return None
    cell = table_angle_bin(run.pair, run.teta_c)
    if cell is None:
        notes.append(
            f"the run's angle bin at {run.teta_c:.4g}° lies outside the tables of its pair: "
            "no cross-section table row drawn"
        )
        return None
    return table_curve(read_grid_row(run.pair, cell, run.directory), run.xmin)


def _x_picture(
    run: RunResults, output: str, title: str, angle: str, notes: list[str]
) -> Optional[Picture]:
    if not run.x_rows:
        notes.append(f"{FACTS.x_table_file.name} has no X table rows; {kXPicture} not drawn")
        return None
    dx = x_bin_width(run)
    if dx is None:
        notes.append(
            f"{FACTS.x_table_file.name} has a single X bin without events, which does not tell "
            f"its width; {kXPicture} not drawn"
        )
        return None
    histogram = x_histogram(run.x_rows, dx)
    curve = _table_curve(run, notes)
    partial = partial_first_bin(histogram, run.xmin)
    axis = x_axis_range(histogram, curve)
    return x_picture(output, title, angle, run.sigma, run.xmin, histogram, partial, curve, axis)


def run_pictures(run: RunResults, outdir: str, notes: list[str]) -> list[Picture]:
    """The pictures of a run, each from its data; what is left out is said in ``notes``."""
    title = run_title(run.pair)
    angle = angle_text(run.teta_c, run.dteta)
    pictures = []
    x = _x_picture(run, os.path.join(outdir, kXPicture), title, angle, notes)
    if x is not None:
        pictures.append(x)
    ds = ds_histogram(run)
    if ds is None:
        notes.append(f"{FACTS.ds_table_file.name} has no rows; {kDsPicture} not drawn")
    else:
        pictures.append(ds_picture(os.path.join(outdir, kDsPicture), title, angle, run.xmin, ds))
    azimuth = azimuth_histogram(events(run.events_path), kAzimuthBins)
    pictures.append(azimuth_picture(os.path.join(outdir, kAzimuthPicture), title, angle, azimuth))
    return pictures


def _scan_series(scans: Sequence[ScanResults], notes: list[str]) -> list[tuple[Series, Series]]:
    """Each scan's, then each sum's, series of the angle pictures and of the X picture."""
    drawn = []
    for scan in scans:
        key = f"{scan.pair.process} on {scan.pair.target}"
        if sum(1 for other in scans if other.pair == scan.pair) > 1:
            key += f" ({scan.name})"
        angles = angle_series(scan, events)
        if angles.outside:
            notes.append(f"{angles.outside} events of the scan {scan.directory} lie in none of "
                         "its angle bins: not drawn")
        left = f", {scan.left_out} left out" if scan.left_out else ""
        more = f" in {len(scan.bins)} angle bins{left}, X ≥ {shown(scan.xmin)}"
        line = caption(key, scan.events, scan.sigma, more)
        xs = x_series(scan)
        drawn.append((Series(key, line, angles.table, angles.sampled),
                      Series(key, line, xs.table, xs.sampled)))
    sums, why = process_sums(scans)
    notes += why
    for total in sums:
        parts = [drawn[scans.index(scan)] for scan in total.scans]
        key = f"both processes on {total.target}"
        line = caption(key, sum(s.events for s in total.scans),
                       sum(s.sigma for s in total.scans), ", their sum")
        angle_sum = Series(key, line, sum_levels([p[0].table for p in parts]),
                           sum_levels([p[0].sampled for p in parts]))
        x_sum = Series(key, line, sum_levels([p[1].table for p in parts]),
                       sum_levels([p[1].sampled for p in parts]))
        drawn.append((angle_sum, x_sum))
    return drawn


def scan_pictures(scans: Sequence[ScanResults], outdir: str, notes: list[str]) -> list[Picture]:
    """The pictures of one scan or of several together; what is left out is said in ``notes``."""
    e_gamma = f"E_γ = {shown(FACTS.constants['E_GAMMA'] / 1000)} GeV"
    if len(scans) == 1:
        first = f"{run_title(scans[0].pair)}, {e_gamma}"
    elif len({scan.directory for scan in scans}) == 1:
        first = f"{scans[0].name}: {len(scans)} processes, {e_gamma}"
    else:
        first = f"{len(scans)} scans, {e_gamma}"
    drawn = _scan_series(scans, notes)
    angles = [pair[0] for pair in drawn]
    widths = sorted({shown(scan.dx) for scan in scans})
    dx_text = f"ΔX = {', '.join(widths)}"
    return [
        scan_angle_picture(os.path.join(outdir, kScanAnglePicture), first, angles, False),
        scan_angle_picture(os.path.join(outdir, kScanAngleLogPicture), first, angles, True),
        scan_x_picture(os.path.join(outdir, kScanXPicture), first, [p[1] for p in drawn], dx_text),
    ]


def _pictures(workdir: str, more: Sequence[str], outdir: str, notes: list[str]) -> list[Picture]:
    """The pictures of the run in ``workdir``, or of the scans in it and in ``more``."""
    if not is_scan(workdir):
        if more:
            raise PlotError(
                f"{workdir} is not a scan directory (no {scandir.MANIFEST}): --with draws scans "
                "together, give a scan directory first"
            )
        return run_pictures(read_run(workdir), outdir, notes)
    scans = []
    for directory in (workdir, *more):
        if not os.path.isdir(directory):
            raise PlotError(f"no such scan directory: {directory} (see {kName} --help)")
        if not is_scan(directory):
            raise PlotError(f"{directory} is not a scan directory (no {scandir.MANIFEST})")
        scans += read_scans(directory)
    return scan_pictures(scans, outdir, notes)


def _plot(
    workdir: str, more: Sequence[str], outdir: str, kept_script: Optional[str]
) -> list[str]:
    if not os.path.isdir(workdir):
        raise PlotError(
            f"no such working directory: {workdir} (give the directory of a finished pi0gen "
            f"run or scan; see {kName} --help)"
        )
    try:
        notes: list[str] = []
        pictures = _pictures(workdir, more, outdir, notes)
    except RunFileError as error:
        raise PlotError(str(error)) from None
    except OSError as error:
        raise PlotError(f"cannot read {error.filename}: {error.strerror}") from None
    for note in notes:
        _note(note)
    try:
        draw(pictures, outdir, kept_script)
    except GnuplotError as error:
        raise PlotError(str(error)) from None
    except OSError as error:
        raise PlotError(f"cannot write {error.filename}: {error.strerror}") from None
    return [p.output for p in pictures if os.path.isfile(p.output) and os.path.getsize(p.output)]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command, on ``argv`` (by default the process's arguments); the exit status."""
    args = _parse(sys.argv[1:] if argv is None else argv, kDefaultWorkdir)
    workdir: str = args.workdir
    outdir: str = args.outdir if args.outdir is not None else workdir
    try:
        written = _plot(workdir, args.more, outdir, os.environ.get(kScriptVariable))
    except PlotError as error:
        _note(str(error))
        return 1
    except KeyboardInterrupt:
        _note("interrupted")
        return 130
    for path in written:
        print(path)
    return 0
