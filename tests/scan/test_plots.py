#!/usr/bin/env python3
"""tools/plot-results and its package python/pi0plots on real pi0gen runs.

    test_plots.py [unittest arguments]

The numbers each picture plots (pi0plots.data) are compared with the run's
own files, read here independently: the X table and its error bars, the
cross-section table curve, the axis, the first bin below XMIN, the dsigma/dtheta
rows and the azimuth of the events. The gnuplot script is checked for its
words and digits, the command for writing every picture (skipped without
gnuplot) and for its one-line errors.

Environment: PI0GEN (the pi0gen under test), PI0GEN_SOURCE_DIR (the
repository, for the example cards and tables and the tool).
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from typing import Callable, Optional

import scan_testing

from pi0facts import FACTS, Pair
from pi0plots import data, files, gnuplot
from pi0plots.command import run_pictures

kPi0gen = os.environ.get("PI0GEN", "")
kSource = os.environ.get("PI0GEN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
kPlotResults = os.path.join(kSource, "tools", "plot-results")
kPictures = ("d2sdtetadx.png", "dsdteta.png", "phi.png")


# ---------------------------------------------------------------- the runs


@dataclasses.dataclass(frozen=True)
class Card:
    NEVENT: int
    IPROC: int
    ITARGET: int
    TETA: float
    XMIN: float
    DX: float


def read_card(path: str) -> Card:
    """An example card: six records, one number each."""
    with open(path, encoding="ascii") as f:
        values = [line.strip() for line in f if line.strip()]
    return Card(int(values[0]), int(values[1]), int(values[2]), *(float(v) for v in values[3:6]))


kRuns: dict[str, str] = {}


def example_run(card_name: str) -> str:
    """A working directory where pi0gen ran the example card, made once per test process."""
    if card_name not in kRuns:
        work = tempfile.mkdtemp(prefix=f"plot-results-{card_name}-")
        unittest.addModuleCleanup(shutil.rmtree, work)
        for table in os.listdir(os.path.join(kSource, "examples", "tables")):
            shutil.copy(os.path.join(kSource, "examples", "tables", table), work)
        shutil.copy(
            os.path.join(kSource, "examples", "cards", f"{card_name}.dat"),
            os.path.join(work, "in.dat"),
        )
        for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat"):
            open(os.path.join(work, name), "w").close()
        done = subprocess.run([kPi0gen], cwd=work, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"pi0gen failed on {card_name}: {done.stderr}")
        kRuns[card_name] = work
    return kRuns[card_name]


def copy_of_run(card_name: str) -> str:
    work = tempfile.mkdtemp(prefix=f"plot-results-{card_name}-")
    unittest.addModuleCleanup(shutil.rmtree, work)
    shutil.copytree(example_run(card_name), work, dirs_exist_ok=True)
    return work


# ---------------------------------------------------------------- the files, read here


def lines_of(path: str) -> list[str]:
    with open(path, encoding="ascii") as f:
        return f.read().splitlines()


def header_number(path: str, label: str) -> float:
    """The number at the end of the header record that starts with LABEL."""
    for line in lines_of(path):
        if line.strip().startswith(label):
            return float(line.split(":")[1])
    raise AssertionError(f"no '{label}' in {path}")


def rows_after(path: str, column_header: str) -> list[list[str]]:
    """The blank-separated fields of every record after the column header."""
    lines = lines_of(path)
    start = next(i for i, line in enumerate(lines) if column_header in line) + 1
    return [line.split() for line in lines[start:] if line.strip()]


def table_cell(pair: Pair, card: Card, work: str) -> dict[int, float]:
    """The grid cells DSDE(ITETA, j) by energy bin j, from the pair's tables.

    ITETA is the 0.1-degree slot of TETA; on the coarse grid five slots make
    one 0.5-degree bin of the tables.
    """
    slot = int(card.TETA / FACTS.constants["slot_width"]) + 1
    if pair.fine_angle_grid:
        cell = slot
    else:
        cell = (slot - 1) // int(FACTS.constants["slots_per_coarse_bin"]) + 1
    points = pair.energy_points
    sums = [0.0] * points
    for table in pair.tables:
        records = lines_of(os.path.join(work, table))[(cell - 1) * points:cell * points]
        for e, record in enumerate(records):
            sums[e] += float(record.split()[2])
    scale = pair.scale if pair.scale is not None else 1.0
    return {pair.first_energy_bin + e: value * scale for e, value in enumerate(sums)}


# ---------------------------------------------------------------- the pictures' numbers


class PictureData(unittest.TestCase):
    """The numbers of the three pictures of one example run against its files.

    A base of one class per run (it is taken out of the module below, so
    that it does not run alone).
    """

    card_name = ""
    work: str
    card: Card
    results: files.RunResults

    @classmethod
    def setUpClass(cls) -> None:
        cls.work = example_run(cls.card_name)
        cls.card = read_card(os.path.join(cls.work, "in.dat"))
        cls.results = files.read_run(cls.work)

    def path(self, name: str) -> str:
        return os.path.join(self.work, name)

    def histogram(self) -> data.XHistogram:
        dx = data.x_bin_width(self.results)
        assert dx is not None
        return data.x_histogram(self.results.x_rows, dx)

    def curve(self) -> data.TableCurve:
        pair = self.results.pair
        assert pair is not None
        cell = data.table_angle_bin(pair, self.results.teta_c)
        assert cell is not None
        return data.table_curve(files.read_grid_row(pair, cell, self.work), self.results.xmin)

    def test_histogram_and_its_error_bars(self) -> None:
        rows = rows_after(self.path("d2sdtetadx.dat"), "# of pions")
        sigma = header_number(self.path("d2sdtetadx.dat"), "DIFFERENTIAL CS")
        histogram = self.histogram()
        self.assertAlmostEqual(histogram.dx, self.card.DX, delta=1e-12)
        self.assertEqual(len(histogram.bins), len(rows))
        # A bin holds HNORM x N with HNORM = SIGMA / (DX NEVENT): its error is HNORM sqrt(N).
        hnorm = sigma / (self.card.DX * self.card.NEVENT)
        for (centre, value, count), drawn in zip(rows, histogram.bins):
            self.assertEqual(drawn.centre, float(centre))
            self.assertEqual(drawn.value, float(value))
            self.assertEqual(drawn.entries, int(count))
            self.assertAlmostEqual(drawn.low, float(centre) - self.card.DX / 2, delta=1e-12)
            self.assertAlmostEqual(drawn.high, float(centre) + self.card.DX / 2, delta=1e-12)
            expected = hnorm * math.sqrt(int(count))
            self.assertAlmostEqual(drawn.error, expected, delta=1e-9 * max(expected, 1))
        self.assertEqual(histogram.events, self.card.NEVENT)
        self.assertAlmostEqual(histogram.integral, sigma, delta=1e-9 * sigma)

    def test_table_curve_is_the_row_the_events_were_drawn_from(self) -> None:
        pair = FACTS.pair(self.card.IPROC, self.card.ITARGET)
        assert pair is not None
        cells = table_cell(pair, self.card, self.work)
        e_gamma, e_bin = FACTS.constants["E_GAMMA"], FACTS.constants["E_BIN"]
        curve = self.curve()
        self.assertEqual(curve.steps[0].low, self.card.XMIN)
        drawn = {}
        for before, step in zip(curve.steps, curve.steps[1:]):
            self.assertEqual(step.low, before.high)
        for step in curve.steps:
            j = round(step.high * e_gamma / e_bin)
            self.assertAlmostEqual(step.high, j * e_bin / e_gamma, delta=1e-12)
            drawn[j] = step.value
            expected = cells.get(j, 0.0) * e_gamma
            self.assertAlmostEqual(step.value, expected, delta=1e-12 * max(expected, 1))
        # Every cell above XMIN that holds something is drawn.
        first = math.floor(self.card.XMIN * e_gamma / e_bin) + 1
        filled = [j for j, value in cells.items() if j >= first and value != 0]
        self.assertEqual([j for j in filled if j not in drawn], [])
        # XMIN lies on an energy bin edge in both cards: the curve's integral is SIGMA.
        sigma = header_number(self.path("d2sdtetadx.dat"), "DIFFERENTIAL CS")
        self.assertAlmostEqual(curve.integral, sigma, delta=1e-9 * sigma)

    def test_x_axis_holds_the_content_and_no_more(self) -> None:
        rows = rows_after(self.path("d2sdtetadx.dat"), "# of pions")
        histogram = self.histogram()
        low, high = data.x_axis_range(histogram, self.curve())
        with_events = [float(c) for c, _, n in rows if int(n) > 0]
        first_low = float(rows[0][0]) - self.card.DX / 2
        self.assertGreaterEqual(low, first_low - 1e-12)
        self.assertLessEqual(low, min(with_events) - self.card.DX / 2 + 1e-12)
        self.assertGreaterEqual(high, max(with_events) + self.card.DX / 2)
        # Far below the table's end at X = 1.2.
        self.assertLess(high, 1.06)

    def test_first_bin_below_xmin(self) -> None:
        partial = data.partial_first_bin(self.histogram(), self.results.xmin)
        # The bins sit on multiples of DX; XMIN lies in bin trunc(XMIN / DX).
        low = int(self.card.XMIN / self.card.DX) * self.card.DX
        if math.isclose(low, self.card.XMIN, abs_tol=1e-12):
            self.assertIsNone(partial)
        else:
            assert partial is not None
            self.assertAlmostEqual(partial.low, low, delta=1e-12)
            self.assertAlmostEqual(partial.high, low + self.card.DX, delta=1e-12)
            fraction = (low + self.card.DX - self.card.XMIN) / self.card.DX
            self.assertAlmostEqual(partial.fraction, fraction, delta=1e-9)

    def test_ds_rows(self) -> None:
        rows = [(float(a), float(v)) for a, v in rows_after(self.path("dsdteta.dat"), "ds/dteta")]
        ds = data.ds_histogram(self.results)
        assert ds is not None
        self.assertEqual([tuple(row) for row in ds.rows], rows)
        width = rows[1][0] - rows[0][0]
        self.assertAlmostEqual(ds.bin_width, width, delta=1e-12)
        self.assertAlmostEqual(ds.high, rows[-1][0] + width / 2, delta=1e-12)
        self.assertEqual(ds.teta_c, header_number(self.path("events.dat"), "PION POLAR ANGLE"))
        self.assertEqual(ds.top, max(v for _, v in rows))

    def test_azimuth(self) -> None:
        bins = 36
        expected = [0] * bins
        for fields in rows_after(self.path("events.dat"), "EPI0 (MeV)"):
            phi = math.atan2(float(fields[1]), float(fields[0])) % (2 * math.pi)
            expected[int(phi / (2 * math.pi / bins)) % bins] += 1
        azimuth = data.azimuth_histogram(files.events(self.path("events.dat")), bins)
        self.assertEqual([b.entries for b in azimuth.bins], expected)
        self.assertEqual(azimuth.events, self.card.NEVENT)
        self.assertEqual(azimuth.flat, self.card.NEVENT / bins)
        for i, b in enumerate(azimuth.bins):
            self.assertEqual((b.low, b.high), (i * 10.0, (i + 1) * 10.0))
            self.assertAlmostEqual(b.error, math.sqrt(expected[i]), delta=1e-12)


class DataIncoherentCarbon(PictureData):
    card_name = "incoherent-carbon"  # XMIN 0.9 on a bin edge of DX 0.01, the fine grid


class DataOmegaLead(PictureData):
    card_name = "omega-lead"  # XMIN 0.05 in the middle of a bin of DX 0.02, three tables


del PictureData


# ---------------------------------------------------------------- the script's words


def data_block(script: str, name: str) -> list[list[float]]:
    match = re.search(rf"^\${name} << EOD\n(.*?)^EOD$", script, re.S | re.M)
    assert match is not None, name
    return [[float(v) for v in line.split()] for line in match.group(1).splitlines()]


def drawn_text(script: str) -> str:
    """What gnuplot writes on the pictures: titles, labels and keys."""
    starts = ("set title", "plot", "set xlabel", "set ylabel")
    return "\n".join(line for line in script.splitlines() if line.startswith(starts))


@dataclasses.dataclass(frozen=True)
class ScriptCase:
    card_name: str
    title: str
    sigma_text: str  # SIGMA with four digits
    below_xmin: Optional[str]  # the first bin's key entry


kScriptCases = {
    "IncoherentCarbon": ScriptCase(
        "incoherent-carbon",
        "Incoherent π0 photoproduction on carbon, with shadowing",
        "3.694",
        None,
    ),
    "OmegaLead": ScriptCase(
        "omega-lead",
        "π0 from ω decay, lead target",
        "8.648",
        "first bin 0.04 to 0.06 lies partly below XMIN: only 50% of it is sampled",
    ),
}


@scan_testing.expand_cases
class ScriptWords(unittest.TestCase):
    """The gnuplot script of a run: its data blocks, titles, digits and markers."""

    def script_of(self, case: ScriptCase) -> tuple[str, str]:
        work = example_run(case.card_name)
        notes: list[str] = []
        script = gnuplot.script(run_pictures(files.read_run(work), work, notes))
        self.assertEqual(notes, [])
        return work, script

    @scan_testing.cases({name: (case,) for name, case in kScriptCases.items()})
    def words(self, case: ScriptCase) -> None:
        work, script = self.script_of(case)
        # The data blocks are the X table with its error bars, and the azimuth.
        rows = rows_after(os.path.join(work, "d2sdtetadx.dat"), "# of pions")
        block = data_block(script, "histogram")
        self.assertEqual(len(block), len(rows))
        for (centre, value, count), drawn in zip(rows, block):
            self.assertAlmostEqual(drawn[0], float(centre), delta=1e-9)
            self.assertEqual(drawn[2], int(count))
            expected = float(value) / math.sqrt(int(count)) if int(count) else 0.0
            self.assertAlmostEqual(drawn[3], expected, delta=1e-8 * max(expected, 1))
        self.assertRegex(script, r"\$histogram using 1:2:4 with yerrorbars")
        phi = data_block(script, "phi")
        self.assertEqual(sum(row[1] for row in phi), 10000)
        # Four digits; no field of fifteen in any title or key, no array names, no capital Π.
        text = drawn_text(script)
        sigma_field = next(
            line.split(":")[1].strip()
            for line in lines_of(os.path.join(work, "d2sdtetadx.dat"))
            if "DIFFERENTIAL CS" in line
        )
        self.assertIn(f"dσ/dθ = {case.sigma_text} μb/rad", text)
        self.assertNotIn(sigma_field, text)
        for word in ("DSDE", "TETA_C", "PHOPRODUCTION", "SIGMA =", "Π"):
            self.assertNotIn(word, text)
        self.assertEqual(text.count(case.title), 3)
        if case.below_xmin is None:
            self.assertNotIn("partly below XMIN", text)
            self.assertNotIn("set object 1 rect", script)
        else:
            self.assertIn(case.below_xmin, text)
            self.assertIn("X < XMIN: not generated", text)
            self.assertRegex(script, r"set object 1 rect from 0\.04, graph 0 to 0\.05, graph 1")


# ---------------------------------------------------------------- the command


def png_size(path: str) -> tuple[int, int]:
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"not a PNG file: {path}")
    width, height = struct.unpack(">II", head[16:24])
    return width, height


def plot_results(
    *args: str, env: Optional[dict[str, str]] = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [kPlotResults, *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
    )


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
class Pictures(unittest.TestCase):
    """Every picture is written, and a kept script draws the same pictures alone."""

    def test_every_picture_is_written(self) -> None:
        work = copy_of_run("omega-lead")
        out = os.path.join(work, "pictures", "new")
        kept = os.path.join(work, "kept.gp")
        done = plot_results(work, out, env={"PLOT_RESULTS_SCRIPT": kept})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(), [os.path.join(out, p) for p in kPictures])
        drawn = {}
        for picture in kPictures:
            self.assertEqual(png_size(os.path.join(out, picture)), (1000, 650), picture)
            with open(os.path.join(out, picture), "rb") as f:
                drawn[picture] = f.read()
            os.remove(os.path.join(out, picture))
        subprocess.run(["gnuplot", kept], check=True, cwd=tempfile.gettempdir())
        for picture in kPictures:
            with open(os.path.join(out, picture), "rb") as f:
                self.assertEqual(f.read(), drawn[picture], picture)


# ---------------------------------------------------------------- one-line errors


@dataclasses.dataclass(frozen=True)
class ErrorCase:
    args: Callable[[], list[str]]  # the command line, made when the test runs
    status: int
    words: str  # what the line says
    path: Optional[str] = None  # PATH for the tool


def empty_run() -> list[str]:
    work = tempfile.mkdtemp(prefix="plot-results-empty-")
    unittest.addModuleCleanup(shutil.rmtree, work)
    for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat"):
        open(os.path.join(work, name), "w").close()
    return [work]


def damaged_header() -> list[str]:
    work = copy_of_run("incoherent-carbon")
    path = os.path.join(work, "d2sdtetadx.dat")
    with open(path, "rb") as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(text.replace(b"PION POLAR ANGLE", b"PION POLAR ANGEL", 1))
    return [work]


def missing_table() -> list[str]:
    work = copy_of_run("incoherent-carbon")
    os.remove(os.path.join(work, "NIC.dat"))
    return [work]


def no_gnuplot_path() -> str:
    """A PATH with the shell and Python that tools/plot-results runs on, and nothing else."""
    folder = tempfile.mkdtemp(prefix="plot-results-path-")
    unittest.addModuleCleanup(shutil.rmtree, folder)
    os.symlink(shutil.which("bash") or "/bin/bash", os.path.join(folder, "bash"))
    os.symlink(sys.executable, os.path.join(folder, "python3"))
    return folder


kErrorCases = {
    "no_directory": ErrorCase(
        lambda: ["/nonexistent/run"], 1, "no such working directory: /nonexistent/run"
    ),
    "empty_results": ErrorCase(empty_run, 1, "events.dat (run pi0gen there first)"),
    "damaged_header": ErrorCase(
        damaged_header,
        1,
        "d2sdtetadx.dat record 4 is not the 'PION POLAR ANGLE (DEG.):' record",
    ),
    "missing_table": ErrorCase(missing_table, 1, "missing table file"),
    "no_gnuplot": ErrorCase(
        lambda: [example_run("incoherent-carbon")],
        1,
        "gnuplot is not installed; on Debian or Ubuntu: apt-get install gnuplot-nox",
        path="empty",
    ),
    "unknown_option": ErrorCase(lambda: ["--colour"], 2, "unrecognized arguments: --colour"),
    "three_arguments": ErrorCase(lambda: ["a", "b", "c"], 2, "see plot-results --help"),
}


@scan_testing.expand_cases
class Errors(unittest.TestCase):
    """Each problem is one line that names it and what to do; --help answers."""

    def test_help(self) -> None:
        done = plot_results("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertTrue(
            done.stdout.startswith("usage: plot-results [-h] [--with SCANDIR] [WORKDIR] [OUTDIR]")
        )
        for word in (
            "d2sdtetadx.png",
            "dsdteta.png",
            "phi.png",
            "scan-dsdteta.png",
            "scan-dsdteta-log.png",
            "scan-dsdx.png",
            "scan-dsdx-log.png",
            "sample-dsdteta.png",
            "sample-dsdx-log.png",
            "sample-weights.png",
            "sample-processes.png",
            "--tables DIR",
            "sigma_b / N_b",
            "PLOT_RESULTS_SCRIPT=FILE",
        ):
            self.assertIn(word, done.stdout)

    @scan_testing.cases({name: (case,) for name, case in kErrorCases.items()})
    def refused(self, case: ErrorCase) -> None:
        env = {"PLOT_RESULTS_SCRIPT": ""}
        if case.path is not None:
            env["PATH"] = no_gnuplot_path()
        done = plot_results(*case.args(), env=env)
        self.assertEqual(done.returncode, case.status, done.stderr)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("plot-results: "), lines[0])
        self.assertIn(case.words, lines[0])


if __name__ == "__main__":
    scan_testing.main()
