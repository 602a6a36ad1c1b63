"""tools/plot-results: the pictures of a finished pi0gen run or of scans, drawn with gnuplot."""

from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn, Optional, Sequence

from pi0facts import FACTS
from pi0facts import scandir
from pi0facts.programs import command_folder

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
from .sampledata import angle_comparisons, process_shares, table_angle_levels, x_comparisons
from .samplefiles import SampleFiles, fine_angle_width, find_pi0sample, read_sample
from .samplepictures import comparison_picture, processes_picture, weights_picture
from .scandata import angle_series, process_sums, sum_levels, x_series
from .scanpictures import Series, caption
from .scanpictures import angle_picture as scan_angle_picture
from .scanpictures import x_picture as scan_x_picture
from .scans import ScanResults, is_scan, read_scans

__all__ = ["PlotError", "main", "run_pictures", "sample_pictures", "scan_pictures"]

kName = "plot-results"
kXPicture = "d2sdtetadx.png"
kDsPicture = "dsdteta.png"
kAzimuthPicture = "phi.png"
kAzimuthBins = 36  # of 10 degrees
kScanAnglePicture = "scan-dsdteta.png"
kScanAngleLogPicture = "scan-dsdteta-log.png"
kScanXPicture = "scan-dsdx.png"
kScanXLogPicture = "scan-dsdx-log.png"
kSampleAnglePicture = "sample-dsdteta.png"
kSampleAngleLogPicture = "sample-dsdteta-log.png"
kSampleXPicture = "sample-dsdx.png"
kSampleXLogPicture = "sample-dsdx-log.png"
kSampleWeightsPicture = "sample-weights.png"
kSampleProcessesPicture = "sample-processes.png"
# The sample's tables and its run information agree on each bin's SIGMA to
# this fraction when they are the tables it was generated from.
kSigmaTolerance = 1e-9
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
  scan-dsdx-log.png     the same on a log axis

Every table is integrated over each plotted bin and divided by its width:
the average that the events of the bin estimate, not the table at a point
(dsigma/dX in X bins of DX over a table in steps of E_BIN).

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

Given HepMC3 event files of pi0hepmc instead (FILE.hepmc3, FILE.hepmc3.gz or
FILE.hepmc3.zst; one sample, or the parts of one), it reads their events
with HepMC3 (through pi0sample, a program of the build) and draws the
sample as the files hold it, against the cross-section tables:

  sample-dsdteta.png      dsigma/dtheta in polar-angle bins of {fine:.2g} degrees
                          (finer than the angle bins, so that the spread of
                          the events across each bin shows), per process
                          and summed, with a panel of pulls and each
                          series' chi2 and its probability in the caption
  sample-dsdteta-log.png  the same on a log axis
  sample-dsdx.png         dsigma/dX in X bins of the sample's DX, the same way
  sample-dsdx-log.png     the same on a log axis
  sample-weights.png      the events by the log10 of their weight
  sample-processes.png    each process's events against the share of sigma
                          its tables give it

Each event stands for sigma w / W, w its weight and W the sum of the
weights read. The tables are those of --tables DIR, or else those beside
the runs that the sample's run information names (the tables it was
generated from); a difference between the two is said.
"""

kEpilog = f"""\
The pictures of event files go to --outdir DIR, by default the folder of
the first file. WORKDIR holds the run's three result files and the cross-section tables it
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


def _parse(argv: Sequence[str]) -> argparse.Namespace:
    parser = _Parser(
        prog=kName,
        usage=f"{kName} [-h] [--with SCANDIR] [WORKDIR] [OUTDIR]\n"
        f"       {kName} [-h] [--tables DIR] [--outdir DIR] FILE.hepmc3 ...",
        description=kDescription.format(
            x_table_end=FACTS.x_table_limit, manifest=scandir.MANIFEST,
            fine=fine_angle_width()
        ),
        epilog=kEpilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "paths",
        nargs="*",
        metavar="WORKDIR [OUTDIR] | FILE",
        help=f"working directory of the run, or a scan directory (default: {kDefaultWorkdir}, "
        "where tools/run-example puts the carbon example when run from the repository's root), "
        "and where the pictures go (default: WORKDIR; created if missing); or the event files "
        "of one sample of pi0hepmc",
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
    parser.add_argument(
        "--tables",
        metavar="DIR",
        help="with event files: the folder of the cross-section tables to draw them against "
        "(default: those beside the sample's runs)",
    )
    parser.add_argument(
        "--outdir",
        metavar="DIR",
        help="with event files: where the pictures go (default: the folder of the first file); "
        "created if missing",
    )
    args = parser.parse_args(list(argv))
    if len(args.paths) > 2 and not os.path.isfile(args.paths[0]):
        parser.error(f"{args.paths[0]} is no event file: give WORKDIR and at most OUTDIR")
    return args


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
        scan_x_picture(os.path.join(outdir, kScanXLogPicture), first, [p[1] for p in drawn],
                       dx_text, True),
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


def _tables_note(sample: SampleFiles, tables: Optional[str], notes: list[str]) -> None:
    """Says where the tables drawn differ from those the sample was generated from."""
    for process in sample.processes:
        for level, b in zip(table_angle_levels(process, tables), process.bins):
            if abs(level.value - b.SIGMA) > kSigmaTolerance * max(abs(b.SIGMA), 1e-300):
                where = tables if tables is not None else process.run_directories[0]
                notes.append(
                    f"the tables in {where} are not those the sample was generated from: "
                    f"{process.pair.process} at {shown(b.centre)}°, dσ/dθ = "
                    f"{shown(level.value)} μb/rad there, {shown(b.SIGMA)} in the sample"
                )
                break


def _sample_notes(sample: SampleFiles, notes: list[str]) -> None:
    """What the files hold against what their run information says of them."""
    low, high = sample.event_sigma
    if not low == high == sample.sigma:
        notes.append(f"the events' cross-sections ({shown(low)} to {shown(high)} μb) are not "
                     f"the sample's {shown(sample.sigma)} μb of its run information")
    listed = {p.pair.iproc for p in sample.processes}
    for process in sample.processes:
        counts = sample.counts.get(process.pair.iproc)
        found = counts.events if counts else 0
        if found != process.events:
            notes.append(f"{found} events of {process.pair.process} in the files, where their "
                         f"run information says {process.events}")
    for iproc in sorted(set(sample.counts) - listed):
        notes.append(f"{sample.counts[iproc].events} events of process {iproc}, which the run "
                     "information does not list: not drawn")


def sample_pictures(sample: SampleFiles, tables: Optional[str], outdir: str,
                    notes: list[str]) -> list[Picture]:
    """The pictures of an exported sample against the tables (TABLES, or those beside its
    runs); what does not fit is said in ``notes``."""
    _sample_notes(sample, notes)
    _tables_note(sample, tables, notes)
    angles = angle_comparisons(sample, tables)
    xs = x_comparisons(sample, tables)
    theta_axis = ("polar angle θ of the π0  (degrees)", "dσ/dθ  (μb/rad)")
    x_axis = ("X = E_π / E_γ  (pion energy over photon energy)", "dσ/dX  (μb)")
    theta_bins = f"Δθ = {shown(angles[0].table[0].high - angles[0].table[0].low)}°" \
        if angles and angles[0].table else ""
    x_bins = f"ΔX = {shown(xs[0].table[0].high - xs[0].table[0].low)}" \
        if xs and xs[0].table else ""
    return [
        comparison_picture(os.path.join(outdir, kSampleAnglePicture), sample, angles, False,
                           theta_axis, theta_bins),
        comparison_picture(os.path.join(outdir, kSampleAngleLogPicture), sample, angles, True,
                           theta_axis, theta_bins),
        comparison_picture(os.path.join(outdir, kSampleXPicture), sample, xs, False, x_axis,
                           x_bins),
        comparison_picture(os.path.join(outdir, kSampleXLogPicture), sample, xs, True, x_axis,
                           x_bins),
        weights_picture(os.path.join(outdir, kSampleWeightsPicture), sample),
        processes_picture(os.path.join(outdir, kSampleProcessesPicture), sample,
                          process_shares(sample, tables)),
    ]


def _directory_pictures(paths: Sequence[str], more: Sequence[str], notes: list[str]) \
        -> tuple[list[Picture], str]:
    """The pictures of a run or scans, and the folder they go to."""
    workdir = paths[0]
    outdir = paths[1] if len(paths) > 1 else workdir
    return _pictures(workdir, more, outdir, notes), outdir


def _sample_pictures(args: argparse.Namespace, notes: list[str]) -> tuple[list[Picture], str]:
    """The pictures of event files, and the folder they go to."""
    if args.more:
        raise PlotError("--with draws scans together; event files are drawn alone")
    if args.tables is not None and not os.path.isdir(args.tables):
        raise PlotError(f"--tables: no such directory: {args.tables}")
    outdir = args.outdir if args.outdir is not None else os.path.dirname(args.paths[0]) or "."
    sample = read_sample(args.paths, find_pi0sample(command_folder()))
    return sample_pictures(sample, args.tables, outdir, notes), outdir


def _plot(args: argparse.Namespace, kept_script: Optional[str]) -> list[str]:
    paths: list[str] = args.paths or [kDefaultWorkdir]
    first = paths[0]
    if not os.path.exists(first):
        raise PlotError(
            f"no such working directory: {first} (nor an event file; give the directory of a "
            f"finished pi0gen run or scan, or the event files of pi0hepmc; see {kName} --help)"
        )
    events = not os.path.isdir(first)
    if not events and (args.tables is not None or args.outdir is not None):
        raise PlotError("--tables and --outdir go with event files; give OUTDIR after WORKDIR")
    try:
        notes: list[str] = []
        if events:
            pictures, outdir = _sample_pictures(args, notes)
        else:
            pictures, outdir = _directory_pictures(paths, args.more, notes)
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
    args = _parse(sys.argv[1:] if argv is None else argv)
    try:
        written = _plot(args, os.environ.get(kScriptVariable))
    except PlotError as error:
        _note(str(error))
        return 1
    except KeyboardInterrupt:
        _note("interrupted")
        return 130
    for path in written:
        print(path)
    return 0
