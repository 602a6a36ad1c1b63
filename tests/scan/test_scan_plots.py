#!/usr/bin/env python3
"""tools/plot-results on scan directories made here by pi0scan: the numbers of its pictures.

    test_scan_plots.py [unittest arguments]

The data blocks handed to gnuplot are compared with numbers computed here
from the scans' own files: the manifest, each job's header values, X table
rows and event records. The sampled dsigma/dtheta of a bin is expected to be
the sum over the events whose polar angle lies in it of sigma_b / N_b (b the
bin of the event's job), over the bin's width; the scans cover equal events
per bin, a shared total with a minimum per bin, bins cut into parts and a
bin left out. The command is checked for writing every picture and for its
one-line errors.

Environment: PI0SCAN (the pi0scan under test, with its pi0gen beside it),
PI0GEN_SOURCE_DIR (the repository: the example tables and the tool).
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Callable, Optional, Sequence

import scan_testing

from pi0facts import FACTS
from pi0facts import scandir
from pi0plots import gnuplot
from pi0plots.command import scan_pictures
from pi0plots.scandata import Level, sum_levels
from pi0plots.scans import read_scan

kSource = os.environ.get(
    "PI0GEN_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
)
kPi0scan = os.environ.get(
    "PI0SCAN", os.path.join(kSource, "build", "release", "pi0scan", "pi0scan")
)
kPlotResults = os.path.join(kSource, "tools", "plot-results")
kPictures = ("scan-dsdteta.png", "scan-dsdteta-log.png", "scan-dsdx.png", "scan-dsdx-log.png")


kTolerance = 1e-9  # the data blocks hold ten significant digits


# ---------------------------------------------------------------- the scans


def lead_table_of_bins(folder: str, weights: Sequence[int]) -> None:
    """NIPb.dat with one energy point above XMIN = 0.9 per angle bin, of value weights[k]."""
    lines = []
    for k, weight in enumerate(weights):
        for e in range(1, 44):
            lines.append(f"{k * 0.5 + 0.25} {4780 + 10 * e} {weight if e == 20 else 0}\n")
    with open(os.path.join(folder, "NIPb.dat"), "w", encoding="ascii") as f:
        f.write("".join(lines))


@dataclasses.dataclass(frozen=True)
class ScanCase:
    arguments: tuple[str, ...]
    lead_weights: Optional[tuple[int, ...]] = None  # a made lead table instead of the example


kXmin = ("--xmin", "0.9", "--dx", "0.01")
kScanCases = {
    # Equal events in every bin: counted unweighted, the events would make dsigma/dtheta flat.
    "omega_lead": ScanCase(
        ("--process", "omega", "--target", "lead", "--all-bins", "--events-per-job", "150")
    ),
    # A shared total whose minimum per bin raises the tail, five decades down at 4.75 degrees.
    "incoherent_lead": ScanCase(
        ("--process", "incoherent", "--target", "lead", "--all-bins", "--total-events", "1500",
         "--proportional", "--min-events-per-bin", "10")
    ),
    "carbon": ScanCase(
        ("--process", "incoherent", "--target", "carbon", "--all-bins", "--total-events", "1000",
         "--proportional")
    ),
    # Bins cut into parts, a minimum per bin and a bin without cross-section, left out.
    "made_lead": ScanCase(
        ("--process", "incoherent", "--target", "lead", "--all-bins", "--total-events", "400",
         "--proportional", "--min-events-per-bin", "25", "--max-events-per-job", "60"),
        lead_weights=(1000, 300, 100, 30, 0, 10, 3, 1, 1, 1),
    ),
}

kScans: dict[str, str] = {}


def scan(name: str) -> str:
    """The scan directory of a case, made once per test process."""
    if name not in kScans:
        case = kScanCases[name]
        work = tempfile.mkdtemp(prefix=f"scan-plots-{name}-")
        unittest.addModuleCleanup(shutil.rmtree, work)
        tables = os.path.join(work, "tables")
        shutil.copytree(os.path.join(kSource, "examples", "tables"), tables)
        if case.lead_weights is not None:
            lead_table_of_bins(tables, case.lead_weights)
        directory = os.path.join(work, name)
        done = subprocess.run(
            [sys.executable, kPi0scan, "--tables", tables, *case.arguments, *kXmin, "--no-plot",
             "-j", "2", directory],
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
        )
        if done.returncode != 0:
            raise AssertionError(f"pi0scan failed on {name}: {done.stderr}")
        kScans[name] = directory
    return kScans[name]


# ---------------------------------------------------------------- the files, read here


def records_of(path: str) -> list[str]:
    with open(path, encoding="ascii") as f:
        return f.read().splitlines()


def header_number(records: Sequence[str], label: str) -> float:
    return float(next(r for r in records if r.strip().startswith(label)).split(":")[1])


def rows_after(records: Sequence[str], column_header: str) -> list[list[str]]:
    start = next(i for i, r in enumerate(records) if column_header in r) + 1
    return [r.split() for r in records[start:] if r.strip()]


@dataclasses.dataclass
class Job:
    x_rows: list[tuple[float, int]]  # centre, events
    angles: list[float]  # each event's polar angle, degrees


@dataclasses.dataclass
class Bin:
    centre: float
    half: float
    SIGMA: float
    jobs: list[Job]

    @property
    def width(self) -> float:
        return 2 * self.half * math.pi / 180

    @property
    def sigma(self) -> float:
        return self.SIGMA * self.width

    @property
    def events(self) -> int:
        return sum(len(job.angles) for job in self.jobs)

    @property
    def weight(self) -> float:
        return self.sigma / self.events if self.events else 0.0


def read_job(folder: str) -> tuple[float, float, float, Job]:
    """TETA_C, DTETA, SIGMA and the X rows and event angles of a job."""
    x_records = records_of(os.path.join(folder, "d2sdtetadx.dat"))
    values = [
        header_number(x_records, label)
        for label in ("PION POLAR ANGLE", "ANGULAR INTERVAL", "DIFFERENTIAL CS")
    ]
    x_rows = [(float(c), int(n)) for c, _, n in rows_after(x_records, "# of pions")]
    angles = []
    for px, py, pz, _ in rows_after(records_of(os.path.join(folder, "events.dat")), "EPI0"):
        angles.append(math.degrees(math.atan2(math.hypot(float(px), float(py)), float(pz))))
    return values[0], values[1], values[2], Job(x_rows, angles)


def read_bins(directory: str) -> tuple[list[Bin], float]:
    """The scan's bins in the order of their angles (those left out with SIGMA 0), and DX."""
    with open(os.path.join(directory, scandir.MANIFEST), encoding="utf-8") as f:
        manifest = json.load(f)
    definition = manifest["definition"]
    (process,) = definition["processes"]  # a scan of one process, format 3
    pair = FACTS.pair(process["process"], definition["target"])
    assert pair is not None
    bins: dict[str, Bin] = {}
    for name, record in manifest["jobs"].items():
        assert record["status"] == scandir.STATUS_DONE, name
        centre, half, sigma, job = read_job(os.path.join(directory, scandir.JOBS_FOLDER, name))
        found = bins.setdefault(record["theta"], Bin(centre, half, sigma, []))
        assert (found.centre, found.half, found.SIGMA) == (centre, half, sigma), name
        found.jobs.append(job)
    for entry in manifest["left_out"]:
        bins[entry["theta"]] = Bin(float(entry["theta"]), pair.bin_width / 2, 0.0, [])
    return sorted(bins.values(), key=lambda b: b.centre), float(process["dx"])


@dataclasses.dataclass(frozen=True)
class Point:
    centre: float
    value: float
    error: float


def expected_angles(bins: Sequence[Bin]) -> list[Point]:
    """Per bin: the weights of the events whose angle lies in it, over its width."""
    sums = [0.0] * len(bins)
    squares = [0.0] * len(bins)
    for source in bins:
        for job in source.jobs:
            for theta in job.angles:
                at = next(i for i, b in enumerate(bins) if abs(theta - b.centre) < b.half)
                sums[at] += source.weight
                squares[at] += source.weight**2
    return [
        Point(b.centre, sums[i] / b.width, math.sqrt(squares[i]) / b.width)
        for i, b in enumerate(bins)
    ]


def expected_x(bins: Sequence[Bin], dx: float) -> dict[float, Point]:
    """Per X bin centre: the weights of the events counted there, over DX."""
    sums: dict[float, float] = {}
    squares: dict[float, float] = {}
    for b in bins:
        for job in b.jobs:
            for centre, count in job.x_rows:
                key = round(centre, 9)
                sums[key] = sums.get(key, 0.0) + count * b.weight
                squares[key] = squares.get(key, 0.0) + count * b.weight**2
    return {c: Point(c, sums[c] / dx, math.sqrt(squares[c]) / dx) for c in sums}


# ---------------------------------------------------------------- the script, read here


def data_block(script: str, name: str) -> list[list[float]]:
    match = re.search(rf"^\${name} << EOD\n(.*?)^EOD$", script, re.S | re.M)
    assert match is not None, name
    return [[float(v) for v in line.split()] for line in match.group(1).splitlines() if line]


def script_of(*names: str) -> tuple[str, list[str]]:
    notes: list[str] = []
    scans = [read_scan(scan(name)) for name in names]
    return gnuplot.script(scan_pictures(scans, tempfile.gettempdir(), notes)), notes


def steps_of(block: Sequence[Sequence[float]]) -> list[tuple[float, float, float]]:
    """A step line's rows taken two by two: low, high, value."""
    assert len(block) % 2 == 0
    steps = []
    for low, high in zip(block[::2], block[1::2]):
        assert low[1] == high[1]
        steps.append((low[0], high[0], low[1]))
    return steps


def caption_text(events: int, sigma: float) -> str:
    return f"{events} events, σ = {sigma:.4g} μb"


@scan_testing.expand_cases
class ScanData(unittest.TestCase):
    """The numbers of the pictures of each scan against its files."""

    def near(self, got: float, expected: float, what: str) -> None:
        self.assertAlmostEqual(got, expected, delta=kTolerance * max(abs(expected), 1e-300),
                               msg=what)

    @scan_testing.cases({name: (name,) for name in kScanCases})
    def angles(self, name: str) -> None:
        script, notes = script_of(name)
        self.assertEqual(notes, [])
        bins, _ = read_bins(scan(name))
        expected = expected_angles(bins)
        for picture in ("angle", "angle_log"):
            points = data_block(script, f"{picture}_events_0")
            self.assertEqual(len(points), len(bins))
            for (centre, value, error, half), b, e in zip(points, bins, expected):
                where = f"{picture} at {b.centre}"
                self.near(centre, b.centre, where)
                self.near(half, b.half, where)
                self.near(value, e.value, where)
                self.near(error, e.error, where)
                # Every event lies in its bin: the weighted events give SIGMA itself,
                # with the error SIGMA / sqrt(N_b).
                self.near(value, b.SIGMA, where)
                self.near(error, b.SIGMA / math.sqrt(b.events) if b.events else 0.0, where)
            table = steps_of(data_block(script, f"{picture}_table_0"))
            self.assertEqual(len(table), len(bins))
            for (low, high, value), b in zip(table, bins):
                self.near(low, b.centre - b.half, f"{picture} table at {b.centre}")
                self.near(high, b.centre + b.half, f"{picture} table at {b.centre}")
                self.assertEqual(value, float(f"{b.SIGMA:.10g}"))
        events = sum(b.events for b in bins)
        sigma = math.fsum(b.sigma for b in bins)
        self.assertIn(caption_text(events, sigma), script)
        # The log axis holds every bin with cross-section, whole decades around it.
        log_axis = re.search(r"set yrange \[(\S+):(\S+)\]\nset format y '10", script)
        assert log_axis is not None
        bottom, top = (float(v) for v in log_axis.groups())
        positive = [b.SIGMA for b in bins if b.SIGMA > 0]
        self.assertLessEqual(bottom, min(positive))
        self.assertGreater(bottom, min(positive) / 10)
        self.assertGreaterEqual(top, max(e.value + e.error for e in expected))

    @scan_testing.cases({name: (name,) for name in kScanCases})
    def x(self, name: str) -> None:
        script, _ = script_of(name)
        bins, dx = read_bins(scan(name))
        expected = expected_x(bins, dx)
        points = data_block(script, "x_events_0")
        self.assertEqual(sorted(round(p[0], 9) for p in points), sorted(expected))
        for centre, value, error, half in points:
            e = expected[round(centre, 9)]
            self.near(value, e.value, f"X = {centre}")
            self.near(error, e.error, f"X = {centre}")
            self.near(half, dx / 2, f"X = {centre}")
        # Every event is in an X bin, and the tables' rows integrate to SIGMA from XMIN
        # (0.9 lies on an energy bin's edge): both areas are the scan's sigma.
        sigma = math.fsum(b.sigma for b in bins)
        self.near(math.fsum(p[1] * dx for p in points), sigma, "area of the events")
        table = steps_of(data_block(script, "x_table_0"))
        self.near(table[0][0], 0.9, "the tables from XMIN")
        # The table is averaged over each X bin of the events (DX), not drawn in the
        # grid's steps of E_BIN: a step for every point, on the point's own bin.
        self.assertEqual(len(table), len(points))
        for (low, high, _), (centre, _, _, half) in zip(table, sorted(points)):
            self.near(low, centre - half, f"table step at X = {centre}")
            self.near(high, centre + half, f"table step at X = {centre}")
        self.assertEqual(data_block(script, "x_log_table_0"), data_block(script, "x_table_0"))
        area = math.fsum((high - low) * value for low, high, value in table)
        # The generator sums its grid in its own order and units: agreement to 1e-7.
        self.assertAlmostEqual(area, sigma, delta=1e-7 * sigma)

    def test_weighting_matters_for_equal_events_per_bin(self) -> None:
        # The fixture itself: counted unweighted, its points would be off by far more
        # than the tolerance, so the checks above tell the weights from no weights.
        bins, _ = read_bins(scan("omega_lead"))
        events = sum(b.events for b in bins)
        sigma = math.fsum(b.sigma for b in bins)
        unweighted = [b.events / events * sigma / b.width for b in bins]
        self.assertGreater(max(abs(u / b.SIGMA - 1) for u, b in zip(unweighted, bins)), 0.5)
        self.assertEqual({b.events for b in bins}, {150})

    def test_made_scan_has_parts_a_minimum_and_a_bin_left_out(self) -> None:
        bins, _ = read_bins(scan("made_lead"))
        self.assertEqual([b.SIGMA == 0 for b in bins].count(True), 1)
        self.assertTrue(any(len(b.jobs) > 1 for b in bins))
        self.assertEqual(min(b.events for b in bins if b.SIGMA > 0), 25)


class Comparisons(unittest.TestCase):
    """Several scans in one picture, and the sum of both processes on one target."""

    def test_both_processes_on_lead_and_their_sum(self) -> None:
        script, notes = script_of("incoherent_lead", "omega_lead")
        self.assertEqual(notes, [])
        incoherent, _ = read_bins(scan("incoherent_lead"))
        omega, _ = read_bins(scan("omega_lead"))
        summed = data_block(script, "angle_events_2")
        self.assertEqual(len(summed), len(incoherent))
        for row, a, b, ea, eb in zip(
            summed, incoherent, omega, expected_angles(incoherent), expected_angles(omega)
        ):
            self.assertAlmostEqual(row[0], a.centre, delta=1e-9)
            self.assertAlmostEqual(row[1], ea.value + eb.value, delta=1e-9 * row[1])
            self.assertAlmostEqual(row[2], math.hypot(ea.error, eb.error), delta=1e-9 * row[2])
        table = steps_of(data_block(script, "angle_table_2"))
        for (_, _, value), a, b in zip(table, incoherent, omega):
            self.assertAlmostEqual(value, a.SIGMA + b.SIGMA, delta=1e-9 * value)
        events = sum(b.events for b in incoherent + omega)
        sigma = math.fsum(b.sigma for b in incoherent + omega)
        self.assertIn("both processes on lead: " + caption_text(events, sigma), script)
        self.assertIn("$angle_events_2 using", script)
        self.assertNotIn("$angle_events_3", script)

    def test_carbon_against_lead(self) -> None:
        script, notes = script_of("carbon", "incoherent_lead")
        self.assertEqual(notes, [])
        for k, name in enumerate(("carbon", "incoherent_lead")):
            bins, _ = read_bins(scan(name))
            values = [row[1] for row in data_block(script, f"angle_events_{k}")]
            self.assertEqual(len(values), len(bins))
            for value, e in zip(values, expected_angles(bins)):
                self.assertAlmostEqual(value, e.value, delta=1e-9 * max(e.value, 1e-300))
        self.assertIn("incoherent on carbon: ", script)
        self.assertIn("incoherent on lead: ", script)
        self.assertNotIn("$angle_events_2", script)

    def test_two_scans_of_one_pair_are_not_summed(self) -> None:
        _, notes = script_of("incoherent_lead", "made_lead")
        self.assertEqual(notes, ["the scans on lead are not one of each process: not summed"])


class SumOfGrids(unittest.TestCase):
    """The sum of two grids: a 0.1-degree grid and a 0.5-degree grid with a gap."""

    def test_union_of_edges(self) -> None:
        fine = [Level(0.1 * k, 0.1 * (k + 1), 1.0 + k, 0.5) for k in range(7)]
        coarse = [Level(0.0, 0.5, 10.0, 1.2), Level(1.0, 1.5, 20.0, 0.0)]
        total = sum_levels([fine, coarse])
        expected = [(0.1 * k, 0.1 * (k + 1), 11.0 + k, 1.3) for k in range(5)]
        expected += [(0.5, 0.6, 6.0, 0.5), (0.6, 0.7, 7.0, 0.5), (1.0, 1.5, 20.0, 0.0)]
        self.assertEqual(len(total), len(expected))
        for got, (low, high, value, error) in zip(total, expected):
            self.assertAlmostEqual(got.low, low, delta=1e-12)
            self.assertAlmostEqual(got.high, high, delta=1e-12)
            self.assertAlmostEqual(got.value, value, delta=1e-12)
            self.assertAlmostEqual(got.error, error, delta=1e-12)


# ---------------------------------------------------------------- the command


def plot_results(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [kPlotResults, *args],
        capture_output=True,
        text=True,
        env={**os.environ, "PLOT_RESULTS_SCRIPT": ""},
    )


def png_size(path: str) -> tuple[int, int]:
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"not a PNG file: {path}")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
class Pictures(unittest.TestCase):
    """Every picture of one scan, and of several, is written."""

    def check(self, args: list[str], out: str) -> None:
        done = plot_results(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(), [os.path.join(out, p) for p in kPictures])
        for picture in kPictures:
            self.assertEqual(png_size(os.path.join(out, picture)), (1000, 800), picture)

    def test_one_scan_into_its_own_directory(self) -> None:
        directory = scan("made_lead")
        self.check([directory], directory)

    def test_scans_together(self) -> None:
        out = tempfile.mkdtemp(prefix="scan-plots-out-")
        self.addCleanup(shutil.rmtree, out)
        self.check([scan("incoherent_lead"), os.path.join(out, "new"), "--with",
                    scan("omega_lead"), "--with", scan("carbon")], os.path.join(out, "new"))


def unfinished_scan() -> list[str]:
    """A copy of a scan with one job recorded as failed."""
    work = tempfile.mkdtemp(prefix="scan-plots-unfinished-")
    unittest.addModuleCleanup(shutil.rmtree, work)
    directory = os.path.join(work, "scan")
    shutil.copytree(scan("omega_lead"), directory, symlinks=True)
    path = os.path.join(directory, scandir.MANIFEST)
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["jobs"]["theta-2.25"]["status"] = "failed"
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    return [directory]


def run_directory() -> str:
    work = tempfile.mkdtemp(prefix="scan-plots-run-")
    unittest.addModuleCleanup(shutil.rmtree, work)
    return work


kErrorCases: dict[str, tuple[Callable[[], list[str]], str]] = {
    "unfinished": (
        unfinished_scan,
        "job theta-2.25 of the scan in .* is failed, not done: finish the scan first "
        r"\(pi0scan --resume .*\)",
    ),
    "with_a_run": (
        lambda: [run_directory(), "--with", scan("omega_lead")],
        "is not a scan directory \\(no manifest.json\\): --with draws scans together",
    ),
    "with_nothing": (
        lambda: [scan("omega_lead"), "--with", "/nonexistent/scan"],
        "no such scan directory: /nonexistent/scan",
    ),
}


@scan_testing.expand_cases
class ScanErrors(unittest.TestCase):
    """Each problem is one line that names it and what to do, with exit status 1."""

    @scan_testing.cases({name: (args, words) for name, (args, words) in kErrorCases.items()})
    def refused(self, args: Callable[[], list[str]], words: str) -> None:
        done = plot_results(*args())
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertRegex(done.stderr, rf"\Aplot-results: [^\n]*{words}[^\n]*\n\Z")


if __name__ == "__main__":
    scan_testing.main()
