#!/usr/bin/env python3
"""tools/plot-results on HepMC3 event files of pi0hepmc: the numbers of the sample's pictures.

    test_sample_plots.py [--list | unittest arguments]

The samples are made here by the build's pi0scan, pi0gen and pi0hepmc: an
unweighted scan of both processes on carbon (one multinomial draw) and a
weighted scan of incoherent production on lead (equal events per bin),
each exported whole and in parts; the compressed files are made from the
plain one with the gzip and zstd tools. The test reads the plain HepMC3
text itself (the event lines, weights, process attributes and the pi0's
momentum) and the cross-section tables record by record, and compares the
data blocks handed to gnuplot with the histograms and bin averages it
computes from them. Damaged, missing and mixed-up files are refused in one
line.

Environment: PI0SCAN, PI0HEPMC and PI0SAMPLE (the programs under test; the
tests are skipped where no pi0hepmc was built), PI0GEN_SOURCE_DIR.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Optional, Sequence

import scan_testing

from pi0facts import FACTS
from pi0plots import gnuplot
from pi0plots.command import sample_pictures
from pi0plots.samplefiles import read_sample

kSource = scan_testing.kSource
kPi0scan = os.environ.get(
    "PI0SCAN", os.path.join(kSource, "build", "release", "pi0scan", "pi0scan")
)
kPi0hepmc = os.environ.get("PI0HEPMC", "")
kPi0sample = os.environ.get("PI0SAMPLE", "")
kPlotResults = os.path.join(kSource, "tools", "plot-results")
kTables = os.path.join(kSource, "examples", "tables")
kSkipReason = "no pi0hepmc built (PI0HEPMC and PI0SAMPLE not set)"
kTolerance = 1e-9  # the data blocks hold ten significant digits
kPictures = ("sample-dsdteta.png", "sample-dsdteta-log.png", "sample-dsdx.png",
             "sample-dsdx-log.png", "sample-weights.png", "sample-processes.png")
kMicrobarnPerPicobarn = 1e-6


# ---------------------------------------------------------------- the samples, made once


@dataclasses.dataclass(frozen=True)
class SampleCase:
    scan: tuple[str, ...]  # pi0scan's arguments
    parts: int  # the sample exported again in this many parts


kCases = {
    "both_on_carbon": SampleCase(
        ("--process", "incoherent,omega", "--target", "carbon", "--all-bins",
         "--xmin", "0.9,0.05", "--dx", "0.01", "--total-events", "6000"), 3),
    "lead_weighted": SampleCase(
        ("--process", "incoherent", "--target", "lead", "--angles", "0.25,0.75,1.25,2.25",
         "--xmin", "0.9", "--dx", "0.01", "--events-per-job", "400"), 2),
}
kMade: dict[str, str] = {}


def run(args: Sequence[str], what: str) -> None:
    done = subprocess.run(list(args), capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"{what} failed: {done.stderr}")


def sample(name: str) -> str:
    """The folder of a case: scan/, sample.hepmc3 (and .gz, .zst) and parts/sample.K.hepmc3."""
    if name not in kMade:
        case = kCases[name]
        work = tempfile.mkdtemp(prefix=f"sample-plots-{name}-")
        unittest.addModuleCleanup(shutil.rmtree, work)
        scandir = os.path.join(work, "scan")
        run([sys.executable, kPi0scan, "--tables", kTables, *case.scan, "--no-plot", "-j", "2",
             scandir], f"pi0scan of {name}")
        plain = os.path.join(work, "sample.hepmc3")
        run([kPi0hepmc, "--quiet", "-o", plain, scandir], f"pi0hepmc of {name}")
        os.makedirs(os.path.join(work, "parts"))
        run([kPi0hepmc, "--quiet", "--parts", str(case.parts), "-o",
             os.path.join(work, "parts", "sample.hepmc3"), scandir], f"pi0hepmc --parts of {name}")
        run(["gzip", "-k", plain], "gzip")
        run(["zstd", "-q", "-k", plain], "zstd")
        kMade[name] = work
    return kMade[name]


def parts_of(name: str) -> list[str]:
    folder = os.path.join(sample(name), "parts")
    return sorted(os.path.join(folder, f) for f in os.listdir(folder)
                  if re.fullmatch(r"sample\.\d+\.hepmc3", f))


# ---------------------------------------------------------------- the file, read here


@dataclasses.dataclass
class Pion:
    iproc: int
    weight: float
    theta: float  # degrees
    x: float


@dataclasses.dataclass
class FileText:
    run: dict[str, str]  # run attributes
    pions: list[Pion]


def read_hepmc3(path: str) -> FileText:
    """The run attributes and every event's process, weight and final pi0, from the text."""
    run_info: dict[str, str] = {}
    pions: list[Pion] = []
    events = False  # past the run information
    iproc, weight = 0, math.nan
    with open(path, encoding="ascii") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "E":
                events = True
                iproc, weight = 0, math.nan
            elif not events:
                if kind == "A":
                    key, _, value = rest.partition(" ")
                    run_info[key] = value
            elif kind == "W":
                weight = float(rest)
            elif kind == "A" and rest.startswith("0 signal_process_id "):
                iproc = int(rest.split()[2])
            elif kind == "P":
                fields = rest.split()
                if fields[2] == "111" and fields[8] == "1":
                    px, py, pz, e = (float(v) for v in fields[3:7])
                    theta = math.degrees(math.atan2(math.hypot(px, py), pz))
                    # X = 1, the tables' end, is counted in the bin below it.
                    x = e / FACTS.constants["E_GAMMA"]
                    x = math.nextafter(1.0, 0.0) if x == 1.0 else x
                    pions.append(Pion(iproc, weight, theta, x))
    return FileText(run_info, pions)


def processes_of(text: FileText) -> list[tuple[int, float, float]]:
    """IPROC, XMIN and DX of each process of the run information."""
    run_info = text.run
    return [(int(run_info[f"process{i}.IPROC"]), float(run_info[f"process{i}.XMIN"]),
             float(run_info[f"process{i}.DX"]))
            for i in range(1, int(run_info["processes"]) + 1)]


def angle_bins_of(text: FileText, iproc: int) -> list[tuple[float, float, float]]:
    """TETA_C, DTETA and SIGMA of the process's bins in the run information."""
    run_info = text.run
    return [(float(run_info[f"bin{k}.TETA_C"]), float(run_info[f"bin{k}.DTETA"]),
             float(run_info[f"bin{k}.SIGMA"]))
            for k in range(1, int(run_info["bins"]) + 1)
            if int(run_info[f"bin{k}.IPROC"]) == iproc]


def grid_row(iproc: int, itarget: int, theta: float) -> dict[int, float]:
    """The tables' cells of the angle bin at THETA, by energy bin, summed over the pair's
    tables and scaled, read here record by record."""
    pair = FACTS.pair(iproc, itarget)
    assert pair is not None
    slot = int(theta / FACTS.constants["slot_width"]) + 1
    cell = next(b.number for b in pair.angle_bin_table if b.first_slot <= slot <= b.last_slot)
    points = pair.energy_points
    sums = [0.0] * points
    for table in pair.tables:
        with open(os.path.join(kTables, table), encoding="latin-1") as f:
            records = f.read().splitlines()[(cell - 1) * points:cell * points]
        for e, record in enumerate(records):
            sums[e] += float(record.replace(",", " ").split()[2])
    scale = pair.scale if pair.scale is not None else 1.0
    return {pair.first_energy_bin + e: value * scale for e, value in enumerate(sums)}


def x_table_average(text: FileText, iproc: int, xmin: float, low: float, high: float) -> float:
    """dsigma/dX of the process averaged over [low, high): every angle bin's row (per unit X,
    zero below XMIN) times its width in radians, integrated over the bin, over its width."""
    e_gamma, e_bin = FACTS.constants["E_GAMMA"], FACTS.constants["E_BIN"]
    itarget = int(text.run["ITARGET"])
    total = 0.0
    for centre, dteta, _ in angle_bins_of(text, iproc):
        width = math.radians(2 * dteta)
        for j, value in grid_row(iproc, itarget, centre).items():
            start = max((j - 1) * e_bin / e_gamma, xmin, low)
            end = min(j * e_bin / e_gamma, high)
            if end > start:
                total += value * e_gamma * width * (end - start)
    return total / (high - low)


# ---------------------------------------------------------------- the script, read here


def number_or_nan(text: str) -> float:
    """A field of a data block; a word (a process's name) as NaN."""
    try:
        return float(text)
    except ValueError:
        return math.nan


def data_block(script: str, name: str) -> list[list[float]]:
    match = re.search(rf"^\${name} << EOD\n(.*?)^EOD$", script, re.S | re.M)
    assert match is not None, name
    return [[number_or_nan(v) for v in line.split()]
            for line in match.group(1).splitlines() if line]


def steps_of(block: Sequence[Sequence[float]]) -> list[tuple[float, float, float]]:
    assert len(block) % 2 == 0
    return [(low[0], high[0], low[1]) for low, high in zip(block[::2], block[1::2])]


def script_of(paths: Sequence[str], tables: Optional[str] = kTables) -> tuple[str, list[str]]:
    notes: list[str] = []
    files = read_sample(paths, kPi0sample)
    return gnuplot.script(sample_pictures(files, tables, tempfile.gettempdir(), notes)), notes


def series_keys(text: FileText) -> list[str]:
    keys = []
    for iproc, _, _ in processes_of(text):
        pair = FACTS.pair(iproc, int(text.run["ITARGET"]))
        assert pair is not None
        keys.append(pair.process)
    return keys + (["sum"] if len(keys) > 1 else [])


def make_every_sample() -> None:
    """The samples of every case, made once for all the tests of a class: a scan and its
    exports under the sanitizers take half a minute, too long to repeat for each test."""
    if not kPi0hepmc or not kPi0sample:
        raise unittest.SkipTest(kSkipReason)
    for name in kCases:
        sample(name)


# ---------------------------------------------------------------- the pictures' numbers


@scan_testing.expand_cases
class SampleData(unittest.TestCase):
    """The data blocks of the sample's pictures against the file's own text and the tables."""

    @classmethod
    def setUpClass(cls) -> None:
        make_every_sample()

    def near(self, got: float, expected: float, what: str) -> None:
        self.assertAlmostEqual(got, expected, delta=kTolerance * max(abs(expected), 1e-300),
                               msg=what)

    def expected_points(self, text: FileText, iproc: Optional[int], axis: str, width: float,
                        unit: float) -> dict[int, tuple[float, float]]:
        """Bin number: the sum of sigma w / W of its events and the root of the sum of the
        squares, over the width in the axis's unit."""
        sigma = float(text.run["cross_section_pb"]) * kMicrobarnPerPicobarn
        total = math.fsum(p.weight for p in text.pions)
        sums: dict[int, list[float]] = {}
        for p in text.pions:
            if iproc is None or p.iproc == iproc:
                n = math.floor(getattr(p, axis) / width)
                sums.setdefault(n, []).append(sigma * p.weight / total)
        return {n: (math.fsum(v) / (width * unit),
                    math.sqrt(math.fsum(c * c for c in v)) / (width * unit))
                for n, v in sums.items()}

    def check_points(self, block: list[list[float]], expected: dict[int, tuple[float, float]],
                     width: float, what: str) -> None:
        found = {}
        for centre, value, error, half in block:
            self.near(half, width / 2, what)
            found[math.floor(centre / width)] = (value, error)
        for n, (value, error) in expected.items():
            self.near(found[n][0], value, f"{what}: bin {n}")
            self.near(found[n][1], error, f"{what}: bin {n}")
        # Every other bin drawn has no events.
        self.assertEqual({n for n, v in found.items() if v[0] != 0}, set(expected), what)

    @scan_testing.cases({name: (name,) for name in kCases})
    def angles(self, name: str) -> None:
        text = read_hepmc3(os.path.join(sample(name), "sample.hepmc3"))
        script, notes = script_of([os.path.join(sample(name), "sample.hepmc3")])
        self.assertEqual(notes, [])
        width = FACTS.constants["slot_width"] / 5
        iprocs: list[Optional[int]] = [iproc for iproc, _, _ in processes_of(text)]
        if len(iprocs) > 1:
            iprocs.append(None)
        for k, iproc in enumerate(iprocs):
            what = f"{name} dsigma/dtheta of {series_keys(text)[k]}"
            points = data_block(script, f"dteta_events_{k}")
            self.check_points(points, self.expected_points(text, iproc, "theta", width,
                                                           math.pi / 180), width, what)
            # The table of a fine bin: SIGMA of the angle bin around it (summed over the
            # processes), never a value read between bins.
            for low, high, value in steps_of(data_block(script, f"dteta_table_{k}")):
                middle = (low + high) / 2
                expected = math.fsum(
                    s for ip, _, _ in processes_of(text) if iproc in (None, ip)
                    for c, d, s in angle_bins_of(text, ip) if c - d <= middle < c + d)
                self.near(value, expected, f"{what}: table at {middle}")
            self.assertEqual(data_block(script, f"dteta_log_events_{k}"), points)

    @scan_testing.cases({name: (name,) for name in kCases})
    def x(self, name: str) -> None:
        text = read_hepmc3(os.path.join(sample(name), "sample.hepmc3"))
        script, _ = script_of([os.path.join(sample(name), "sample.hepmc3")])
        processes = processes_of(text)
        width = min(dx for _, _, dx in processes)
        iprocs: list[Optional[int]] = [iproc for iproc, _, _ in processes]
        if len(iprocs) > 1:
            iprocs.append(None)
        for k, iproc in enumerate(iprocs):
            what = f"{name} dsigma/dX of {series_keys(text)[k]}"
            self.check_points(data_block(script, f"dx_events_{k}"),
                              self.expected_points(text, iproc, "x", width, 1.0), width, what)
            table = steps_of(data_block(script, f"dx_table_{k}"))
            for low, high, value in table:
                self.near(high - low, width, what)
                expected = math.fsum(x_table_average(text, ip, xmin, low, high)
                                     for ip, xmin, _ in processes if iproc in (None, ip))
                self.near(value, expected, f"{what}: table over [{low}, {high})")
            self.assertEqual(steps_of(data_block(script, f"dx_log_table_{k}")), table)

    def test_the_table_is_averaged_over_each_x_bin(self) -> None:
        # The fixture itself: the incoherent peak of the example tables, read at each X
        # bin's centre, would stand well above the bin's average that the events estimate.
        text = read_hepmc3(os.path.join(sample("both_on_carbon"), "sample.hepmc3"))
        script, _ = script_of([os.path.join(sample("both_on_carbon"), "sample.hepmc3")])
        table = steps_of(data_block(script, "dx_table_0"))
        _, xmin, _ = processes_of(text)[0]
        peak = max(table, key=lambda step: step[2])
        fine = [x_table_average(text, 1, xmin, peak[0] + i * 0.0001, peak[0] + (i + 1) * 0.0001)
                for i in range(round((peak[1] - peak[0]) / 0.0001))]
        self.assertGreater(max(fine), 1.1 * peak[2])

    @scan_testing.cases({name: (name,) for name in kCases})
    def weights_and_processes(self, name: str) -> None:
        text = read_hepmc3(os.path.join(sample(name), "sample.hepmc3"))
        script, _ = script_of([os.path.join(sample(name), "sample.hepmc3")])
        # Events by weight: each distinct weight's events in the bin of its log10.
        drawn = {round(centre, 6): events for centre, events in data_block(script, "weights")}
        by_bin: dict[float, int] = {}
        for p in text.pions:
            centre = round((math.floor(math.log10(p.weight) / 0.01) + 0.5) * 0.01, 6)
            by_bin[centre] = by_bin.get(centre, 0) + 1
        self.assertEqual(drawn, by_bin)
        # Each process's events and what its weights stand for, against sigma's shares.
        rows = data_block(script, "processes")
        sigma = float(text.run["cross_section_pb"])
        total_weight = math.fsum(p.weight for p in text.pions)
        for row, (iproc, _, _) in zip(rows, processes_of(text)):
            index = next(i for i in range(1, int(text.run["processes"]) + 1)
                         if int(text.run[f"process{i}.IPROC"]) == iproc)
            share = float(text.run[f"process{index}.cross_section_pb"]) / sigma
            mine = [p for p in text.pions if p.iproc == iproc]
            n = len(text.pions)
            self.assertEqual(row[1], len(mine))
            self.near(row[2], n * share, f"{name}: expected events of {iproc}")
            self.near(row[3], math.sqrt(n * share * (1 - share)), f"{name}: binomial error")
            self.near(row[4], n * math.fsum(p.weight for p in mine) / total_weight,
                      f"{name}: weights of {iproc}")

    def test_weighted_fixture_has_weights_apart_from_one(self) -> None:
        text = read_hepmc3(os.path.join(sample("lead_weighted"), "sample.hepmc3"))
        weights = {p.weight for p in text.pions}
        self.assertGreater(len(weights), 2)
        self.assertGreater(max(weights) / min(weights), 2.0)

    @scan_testing.cases({"gzip": ("sample.hepmc3.gz",), "zstd": ("sample.hepmc3.zst",),
                         "parts": (None,)})
    def same_as_plain(self, name: Optional[str]) -> None:
        # Compressed, or dealt into parts read together, the sample draws the same numbers.
        for case in kCases:
            plain, _ = script_of([os.path.join(sample(case), "sample.hepmc3")])
            paths = parts_of(case) if name is None else [os.path.join(sample(case), name)]
            other, _ = script_of(paths)
            blocks = re.findall(r"^\$(\w+) << EOD$", plain, re.M)
            self.assertEqual(blocks, re.findall(r"^\$(\w+) << EOD$", other, re.M))
            for block in blocks:
                for got, expected in zip(data_block(other, block), data_block(plain, block)):
                    for g, e in zip(got, expected):
                        if math.isnan(e):  # a pull where the table is zero
                            self.assertTrue(math.isnan(g), f"{case} {name}: {block}")
                        else:
                            # A pull is of order one: it may cancel to rounding.
                            scale = 1.0 if "pulls" in block else max(abs(e), 1e-300)
                            self.assertAlmostEqual(g, e, delta=kTolerance * scale,
                                                   msg=f"{case} {name}: {block}")

    def test_chi2_tells_an_export_mistake(self) -> None:
        # Every pi0 left at its bin's centre (as generated, --bin-centres) instead of
        # spread across its bin: the fine angle bins show it, the X picture does not.
        work = sample("both_on_carbon")
        centres = os.path.join(work, "centres.hepmc3")
        run([kPi0hepmc, "--quiet", "--bin-centres", "-o", centres, os.path.join(work, "scan")],
            "pi0hepmc --bin-centres")

        good, _ = script_of([os.path.join(work, "sample.hepmc3")])
        bad, _ = script_of([centres])
        for script, least in ((good, 1e-4), (bad, None)):
            captions = re.findall(r"(\w+): χ² = (\S+) for (\d+) bins, P\(χ² ≥ that\) = ([^']+)'",
                                  script)
            # Three series (each process and the sum) a picture: the linear angle picture's
            # captions first, then the log one's, then the linear X picture's.
            angle = captions[:3]
            x = captions[6:9]
            if least is not None:
                self.assertTrue(all(float(p) > least for *_, p in angle + x), captions)
            else:
                self.assertTrue(all(float(p) < 1e-10 for *_, p in angle), captions)
                self.assertTrue(all(float(p) > 1e-4 for *_, p in x), captions)


# ---------------------------------------------------------------- the command


def plot_results(*args: str) -> subprocess.CompletedProcess[str]:
    """The command run from the root folder, where no run of a sample lies."""
    env = dict(os.environ, PI0SAMPLE=kPi0sample, PLOT_RESULTS_SCRIPT="")
    return subprocess.run([kPlotResults, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, cwd=os.path.sep)


def cut(path: str, fraction: float, name: str) -> str:
    """A copy of PATH cut short at FRACTION of its bytes, named NAME beside it."""
    with open(path, "rb") as f:
        data = f.read()
    target = os.path.join(os.path.dirname(path), name)
    with open(target, "wb") as f:
        f.write(data[:int(len(data) * fraction)])
    return target


def damaged_energy() -> list[str]:
    """A copy of the lead sample whose first pi0 has an energy of 1e300 MeV."""
    with open(os.path.join(sample("lead_weighted"), "sample.hepmc3"), encoding="ascii") as f:
        lines = f.read().split("\n")
    at = next(i for i, line in enumerate(lines)
              if line.startswith("P ") and line.split()[3] == "111")
    fields = lines[at].split()
    fields[7] = "1e300"
    lines[at] = " ".join(fields)
    path = os.path.join(sample("lead_weighted"), "damaged.hepmc3")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    return [path]


def junk(name: str) -> str:
    folder = tempfile.mkdtemp(prefix="sample-plots-junk-")
    unittest.addModuleCleanup(shutil.rmtree, folder)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="ascii") as f:
        f.write("not an event file\n")
    return path


def exported_from(folder: str, output: str) -> str:
    """The lead sample exported again by pi0hepmc run in its folder with the scan given
    relatively (the run information then names its runs relatively), to OUTPUT there."""
    work = sample("lead_weighted")
    os.makedirs(os.path.join(work, os.path.dirname(output)), exist_ok=True)
    done = subprocess.run([kPi0hepmc, "--quiet", "-o", output, "scan"], cwd=work,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return os.path.join(work, output)


kRefusals = {
    "missing": (lambda: ["/nonexistent/sample.hepmc3"],
                r"no such working directory: /nonexistent/sample\.hepmc3 \(nor an event file"),
    "missing_part": (lambda: [parts_of("both_on_carbon")[0], "/nonexistent/sample.2.hepmc3"],
                     "/nonexistent/sample.2.hepmc3: cannot be opened: No such file or directory"),
    "cut_plain": (lambda: [cut(os.path.join(sample("both_on_carbon"), "sample.hepmc3"), 0.5,
                               "cut.hepmc3")],
                  r"cut\.hepmc3: holds \d+ events where its run information says 6000: the "
                  "file is cut short or damaged"),
    "cut_gzip": (lambda: [cut(os.path.join(sample("both_on_carbon"), "sample.hepmc3.gz"), 0.5,
                              "cut.hepmc3.gz")],
                 r"cut\.hepmc3\.gz: ends inside its compressed data: the file is cut short"),
    "cut_zstd": (lambda: [cut(os.path.join(sample("both_on_carbon"), "sample.hepmc3.zst"), 0.5,
                              "cut.hepmc3.zst")],
                 r"cut\.hepmc3\.zst: ends inside its compressed data: the file is cut short"),
    "damaged_energy": (damaged_energy,
                       r"damaged\.hepmc3: event 1 has a pi0 momentum that is not a number or "
                       "far out: is the file damaged"),
    "not_gzip": (lambda: [junk("junk.hepmc3.gz")], r"junk\.hepmc3\.gz: is not sound gzip data"),
    "not_hepmc3": (lambda: [junk("junk.hepmc3")],
                   r"junk\.hepmc3: holds no events that HepMC3 can read"),
    "two_samples": (lambda: [os.path.join(sample("both_on_carbon"), "sample.hepmc3"),
                             os.path.join(sample("lead_weighted"), "sample.hepmc3")],
                    r"sample\.hepmc3 is a whole sample, not a part: give one whole sample, or "
                    r"the parts of one"),
    "parts_of_two": (lambda: [parts_of("both_on_carbon")[0], parts_of("lead_weighted")[1]],
                     "are not parts of one sample: give the parts of one export together"),
    "part_twice": (lambda: [parts_of("lead_weighted")[0], parts_of("lead_weighted")[0]],
                   "are both part 1: give each part once"),
    "runs_not_found": (lambda: [exported_from("lead_weighted", "elsewhere/relative.hepmc3")],
                       "the incoherent runs of the sample are not at scan/jobs/.*, where its run "
                       r"information puts them \(relative to where pi0hepmc ran\): give the "
                       "cross-section tables with --tables DIR"),
    "tables_missing": (lambda: ["--tables", "/nonexistent/tables",
                                os.path.join(sample("lead_weighted"), "sample.hepmc3")],
                       "--tables: no such directory: /nonexistent/tables"),
}


@scan_testing.expand_cases
class Command(unittest.TestCase):
    """The pictures written, and every refusal one line that names the file and the fault."""

    @classmethod
    def setUpClass(cls) -> None:
        make_every_sample()

    def test_pictures_of_the_parts_beside_them(self) -> None:
        parts = parts_of("lead_weighted")
        folder = os.path.dirname(parts[0])
        done = plot_results(*parts)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(), [os.path.join(folder, p) for p in kPictures])
        for picture in kPictures:
            with open(os.path.join(folder, picture), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", picture)

    def test_runs_named_relatively_are_found_beside_the_file(self) -> None:
        # pi0hepmc run beside the scan, given it relatively: the tables are found from
        # anywhere through the file's folder.
        path = exported_from("lead_weighted", "relative.hepmc3")
        out = tempfile.mkdtemp(prefix="sample-plots-relative-")
        self.addCleanup(shutil.rmtree, out)
        done = plot_results("--outdir", out, path)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(done.stdout.splitlines()), len(kPictures))

    def test_other_tables_are_said(self) -> None:
        # The lead sample drawn against tables whose values differ: drawn, and said.
        folder = tempfile.mkdtemp(prefix="sample-plots-tables-")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(kTables, "NIPb.dat"), encoding="latin-1") as f:
            lines = f.read().splitlines()
        with open(os.path.join(folder, "NIPb.dat"), "w", encoding="latin-1") as f:
            for line in lines:
                a, b, c = line.split()[:3]
                f.write(f"{a} {b} {float(c) * 2}\n")
        out = os.path.join(folder, "pictures")
        done = plot_results("--tables", folder, "--outdir", out,
                            os.path.join(sample("lead_weighted"), "sample.hepmc3"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, rf"^plot-results: the tables in {re.escape(folder)} are not "
                         "those the sample was generated from: incoherent at 0.25°")
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    @scan_testing.cases({name: (case,) for name, case in kRefusals.items()})
    def refused(self, case: tuple[object, str]) -> None:
        make, words = case
        assert callable(make)
        done = plot_results(*make())
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("plot-results: "), lines[0])
        self.assertRegex(lines[0], words)


if __name__ == "__main__":
    scan_testing.main()
