#!/usr/bin/env python3
"""End-to-end tests of pi0scan with the local backend and the real pi0gen.

    test_scan.py [unittest arguments]

Environment: PI0GEN (the pi0gen under test), PI0SCAN (the pi0scan command),
PI0GEN_SOURCE_DIR (the repository, for the example tables). Every test works
in a temporary folder of its own. Expected values come from the runs' own
result files, read here independently of pi0scan, or are written out by hand.
"""

import hashlib
import json
import math
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Literal, Optional, Union

import scan_testing

from pi0facts import scandir as scandir_description

kPi0gen = os.environ.get("PI0GEN", "")
kPi0scan = os.environ.get("PI0SCAN", "")
kSource = os.environ.get("PI0GEN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
kExampleTables = os.path.join(kSource, "examples", "tables")


def read_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_text(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def header_number(path: str, label: str) -> float:
    """The number after LABEL in a result file's header."""
    for line in read_text(path).splitlines():
        if line.strip().startswith(label):
            return float(line.split(":")[1])
    raise AssertionError(f"no '{label}' in {path}")


def event_records(path: str) -> list[bytes]:
    """The event records of events.dat (everything after the column header)."""
    lines = read_bytes(path).split(b"\r\n")
    start = next(i for i, line in enumerate(lines) if b"EPI0 (MeV)" in line) + 1
    return [line for line in lines[start:] if line]


def energies(path: str) -> list[bytes]:
    return [record[45:60] for record in event_records(path)]


def read_tsv(path: str) -> list[dict[str, str]]:
    lines = read_text(path).splitlines()
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[1:]]


def card(nevent: int, iproc: int, itarget: int, teta: str, xmin: float, dx: float) -> str:
    return f"{nevent}\n{iproc}\n{itarget}\n{teta}\n{xmin}\n{dx}\n"


class ScanTest(unittest.TestCase):
    """A fresh folder per test, with the example tables copied into it."""

    def setUp(self) -> None:
        self.assertTrue(os.access(kPi0gen, os.X_OK),
                        f"PI0GEN must name the pi0gen under test, not '{kPi0gen}'")
        self.assertTrue(os.path.isfile(kPi0scan),
                        f"PI0SCAN must name the pi0scan command, not '{kPi0scan}'")
        self.root = tempfile.mkdtemp(prefix="pi0scan-test-")
        self.addCleanup(shutil.rmtree, self.root)
        self.tables = os.path.join(self.root, "tables")
        shutil.copytree(kExampleTables, self.tables)

    def path(self, *names: str) -> str:
        return os.path.join(self.root, *names)

    def scan(self, *args: str, scandir: str = "scan",
             tables: Union[str, None, Literal[False]] = None,
             pi0gen: bool = True) -> tuple[int, str, str]:
        """Runs pi0scan; returns (exit status, standard output, standard error)."""
        command = [sys.executable, kPi0scan]
        if pi0gen:
            command += ["--pi0gen", kPi0gen]
        if tables is not False:
            command += ["--tables", tables or self.tables]
        command += list(args) + [self.path(scandir)]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        return done.returncode, done.stdout, done.stderr

    def scan_ok(self, *args: str, **kwargs: Any) -> tuple[str, str]:
        status, out, err = self.scan(*args, **kwargs)
        self.assertEqual(status, 0, f"pi0scan failed:\n{out}\n{err}")
        return out, err

    def direct_run(self, card_text: str, random: Union[int, list[str]],
                   table_names: list[str]) -> dict[str, bytes]:
        """The three result files of pi0gen run by hand on CARD_TEXT, on the stream RANDOM or
        with the options RANDOM."""
        work = tempfile.mkdtemp(prefix="direct-", dir=self.root)
        for name in table_names:
            shutil.copy(os.path.join(self.tables, name), work)
        with open(os.path.join(work, "in.dat"), "w") as f:
            f.write(card_text)
        for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat"):
            open(os.path.join(work, name), "w").close()
        options = ["--stream", str(random)] if isinstance(random, int) else random
        done = subprocess.run([kPi0gen, *options], cwd=work, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {name: read_bytes(os.path.join(work, name))
                for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat")}

    def job(self, name: str, *files: str, scandir: str = "scan") -> str:
        return self.path(scandir, "jobs", name, *files)

    def manifest(self, scandir: str = "scan") -> Any:
        """The scan's manifest, which must fit the scan directory's description: every manifest
        that a test reads checks pi0scan's writer against it."""
        raw = json.loads(read_text(self.path(scandir, "manifest.json")))
        scandir_description.validate(raw)
        scandir_description.check_manifest(raw)
        return raw

    def stamps(self, scandir: str = "scan") -> dict[tuple[str, str], tuple[int, int]]:
        """(inode, modification time) of every result file of every job."""
        found = {}
        for job in sorted(os.listdir(self.path(scandir, "jobs"))):
            for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat", "in.dat"):
                st = os.stat(self.job(job, name, scandir=scandir))
                found[(job, name)] = (st.st_ino, st.st_mtime_ns)
        return found


kCarbon = ("--process", "incoherent", "--target", "carbon", "--xmin", "0.9", "--dx", "0.01")
# The counter-based generator's key of bin b of incoherent production on carbon
# (IPROC 1, ITARGET 1): 2^40 + 2^32 + b.
kCarbonKey = 1103806595072
kDefaultSeed = 1


def seeded(bin_number: int, seed: int = kDefaultSeed) -> list[str]:
    """pi0gen's options for the whole job of carbon bin BIN_NUMBER under SEED."""
    return ["--seed", str(seed), "--job", str(kCarbonKey + bin_number)]


class ThreeAngleScan(ScanTest):
    """Three carbon angles: directories, cards, job keys, summary, manifest, re-run."""

    kAngles = ("--angles", "0.3,2.0", "--angles", "2.01 4.95")

    def setUp(self) -> None:
        super().setUp()
        self.out, self.err = self.scan_ok(*kCarbon, *self.kAngles, "--events-per-job", "3000")

    def test_one_directory_per_bin_with_its_card_tables_and_results(self) -> None:
        self.assertEqual(sorted(os.listdir(self.path("scan", "jobs"))),
                         ["theta-0.25", "theta-2.05", "theta-4.95"])
        for name, teta in (("theta-0.25", "0.25"), ("theta-2.05", "2.05"), ("theta-4.95", "4.95")):
            self.assertEqual(read_text(self.job(name, "in.dat")), card(3000, 1, 1, teta, 0.9, 0.01))
            self.assertEqual(
                os.readlink(self.job(name, "NIC.dat")),
                os.path.join(os.path.realpath(self.tables), "NIC.dat"),
            )
            self.assertEqual(
                sorted(os.listdir(self.job(name))),
                ["NIC.dat", "d2sdtetadx.dat", "dsdteta.dat", "events.dat", "in.dat", "stderr.txt"],
            )
            self.assertEqual(read_bytes(self.job(name, "stderr.txt")), b"")

    def test_merged_angles_and_bin_edges_are_reported(self) -> None:
        self.assertIn("angles 2.0, 2.01 deg fall into one angle bin (2.0 to 2.1 deg): "
                      "one job, theta-2.05", self.err)
        self.assertIn(
            "angle 0.3 deg lies on the edge of two angle bins; as in pi0gen it belongs to "
            "0.2 to 0.3 deg", self.err,
        )

    def test_every_bin_runs_under_the_default_seed_with_its_own_key(self) -> None:
        manifest = self.manifest()
        self.assertEqual(manifest["definition"]["random"], {"generator": "counter", "seed": 1})
        bins = {"theta-0.25": 3, "theta-2.05": 21, "theta-4.95": 50}
        for name, number in bins.items():
            self.assertEqual(manifest["jobs"][name]["random"],
                             {"seed": 1, "job": kCarbonKey + number, "first": 0, "count": 3000})
        # The job's files are exactly those of pi0gen run by hand on its card and key.
        for name, number in bins.items():
            expected = self.direct_run(read_text(self.job(name, "in.dat")), seeded(number),
                                       ["NIC.dat"])
            for result, content in expected.items():
                self.assertEqual(read_bytes(self.job(name, result)), content, f"{name}/{result}")
        # Runs under one key would draw the same energies at every angle.
        drawn = {name: energies(self.job(name, "events.dat")) for name in bins}
        self.assertEqual({len(e) for e in drawn.values()}, {3000})
        self.assertNotEqual(drawn["theta-0.25"], drawn["theta-2.05"])
        self.assertNotEqual(drawn["theta-2.05"], drawn["theta-4.95"])
        self.assertNotEqual(drawn["theta-0.25"], drawn["theta-4.95"])

    def test_summary_holds_each_runs_own_header_values(self) -> None:
        rows = read_tsv(self.path("scan", "scan.tsv"))
        self.assertEqual(
            read_text(self.path("scan", "scan.tsv")).splitlines()[0],
            "theta_deg\twidth_deg\tSIGMA_ub_per_rad\tsigma_ub\tevents\tjob_key\tstatus",
        )
        self.assertEqual([r["job_key"] for r in rows],
                         [str(kCarbonKey + b) for b in (3, 21, 50)])
        total = 0.0
        for row, name in zip(rows, ("theta-0.25", "theta-2.05", "theta-4.95")):
            header = self.job(name, "d2sdtetadx.dat")
            teta_c = header_number(header, "PION POLAR ANGLE (DEG.)")
            dteta = header_number(header, "ANGULAR INTERVAL (+/-)")
            sigma = header_number(header, "DIFFERENTIAL CS (MICROB/RAD)")
            self.assertEqual(float(row["theta_deg"]), teta_c)
            self.assertEqual(float(row["width_deg"]), 2 * dteta)
            self.assertEqual(float(row["SIGMA_ub_per_rad"]), sigma)
            self.assertAlmostEqual(float(row["sigma_ub"]), sigma * 2 * dteta * math.pi / 180,
                                   delta=1e-15 * sigma)
            self.assertEqual(int(row["events"]), len(event_records(self.job(name, "events.dat"))))
            self.assertEqual(row["status"], "done")
            total += float(row["sigma_ub"])
        summary = read_text(self.path("scan", "summary.txt"))
        self.assertIn(f"total generated cross-section: {total:.6g} ub", summary)
        self.assertIn("events generated: 9000", summary)
        self.assertIn(f"total generated cross-section: {total:.6g} ub", self.out)
        self.assertAlmostEqual(self.manifest()["summary"]["total_sigma_ub"], total,
                               delta=1e-15 * total)

    def test_help_gives_the_usage_with_its_alternatives(self) -> None:
        done = subprocess.run([sys.executable, kPi0scan, "--help"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: pi0scan "), done.stdout)
        usage = " ".join(done.stdout.split("\n\n")[0].split())
        self.assertIn("[--events-per-job N | --total-events N] [--proportional]", usage)

    def test_manifest_records_card_version_status_and_checksums(self) -> None:
        version = subprocess.run([kPi0gen, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        for name, record in self.manifest()["jobs"].items():
            self.assertEqual(record["card"], read_text(self.job(name, "in.dat")))
            self.assertEqual(record["pi0gen"], version)
            self.assertEqual(record["exit_status"], 0)
            self.assertEqual(record["status"], "done")
            self.assertEqual(sorted(record["files"]),
                             ["d2sdtetadx.dat", "dsdteta.dat", "events.dat"])
            for result, recorded in record["files"].items():
                content = read_bytes(self.job(name, result))
                self.assertEqual(recorded, {"size": len(content),
                                            "sha256": hashlib.sha256(content).hexdigest()})

    def test_second_run_skips_every_finished_job(self) -> None:
        before = self.stamps()
        manifest = self.manifest()
        out, err = self.scan_ok(*kCarbon, *self.kAngles, "--events-per-job", "3000")
        self.assertIn("3 of 3 jobs already done, skipped", err)
        self.assertNotIn("running", err)
        self.assertEqual(self.stamps(), before)
        self.assertEqual(self.manifest()["jobs"], manifest["jobs"])
        # The same with the definition taken from the manifest.
        out, err = self.scan_ok("--resume", tables=False, pi0gen=True)
        self.assertIn("3 of 3 jobs already done, skipped", err)
        self.assertEqual(self.stamps(), before)

    def test_a_removed_job_directory_is_made_and_run_again_alike(self) -> None:
        events = read_bytes(self.job("theta-2.05", "events.dat"))
        shutil.rmtree(self.job("theta-2.05"))
        out, err = self.scan_ok(*kCarbon, *self.kAngles, "--events-per-job", "3000", "--verify")
        self.assertIn("2 of 3 jobs already done, skipped", err)
        self.assertEqual(read_bytes(self.job("theta-2.05", "events.dat")), events)

    def test_a_changed_result_file_is_run_again(self) -> None:
        with open(self.job("theta-4.95", "events.dat"), "ab") as f:
            f.write(b"stray\r\n")
        out, err = self.scan_ok(*kCarbon, *self.kAngles, "--events-per-job", "3000")
        self.assertIn("theta-4.95 runs again: events.dat is missing or changed", err)
        self.assertEqual(len(event_records(self.job("theta-4.95", "events.dat"))), 3000)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_plot_is_drawn(self) -> None:
        self.assertEqual(read_bytes(self.path("scan", "dsdteta.png"))[:8], b"\x89PNG\r\n\x1a\n")


@scan_testing.expand_cases
class SharedTotal(ScanTest):
    """A total number of events shared among the bins in proportion to their cross-sections
    (--proportional; the multinomial draw of the default is test_whole_physics's)."""

    def test_all_carbon_bins_share_the_total_exactly_by_sigma(self) -> None:
        total = 20011
        self.scan_ok(*kCarbon, "--all-bins", "--total-events", str(total), "--proportional",
                     "--no-plot")
        rows = read_tsv(self.path("scan", "scan.tsv"))
        self.assertEqual(len(rows), 50)
        events = [int(r["events"]) for r in rows]
        self.assertEqual(sum(events), total)
        # The quota of each bin from the SIGMA in its own run's header.
        names = [f"theta-{(n - 0.5) * 0.1:.2f}" for n in range(1, 51)]
        sigmas = [header_number(self.job(n, "d2sdtetadx.dat"), "DIFFERENTIAL CS (MICROB/RAD)")
                  for n in names]
        quotas = [total * s / sum(sigmas) for s in sigmas]
        for name, n, q in zip(names, events, quotas):
            self.assertTrue(math.floor(q) <= n <= math.floor(q) + 1,
                            f"{name}: {n} events for a quota of {q}")
            self.assertEqual(len(event_records(self.job(name, "events.dat"))), n)
        self.assertEqual([int(r["job_key"]) for r in rows],
                         [kCarbonKey + b for b in range(1, 51)])

    def write_lead_table(self, weights: list[int]) -> None:
        """NIPb.dat with one non-zero energy point per 0.5-degree bin.

        SIGMA of bin k is then 7.5 x weights[k].
        """
        lines = []
        for k in range(10):
            for e in range(1, 44):
                value = weights[k] if e == 20 else 0
                lines.append(f"{k * 0.5 + 0.25} {4780 + 10 * e} {value}\n")
        with open(os.path.join(self.tables, "NIPb.dat"), "w") as f:
            f.write("".join(lines))

    kLead = ("--process", "1", "--target", "2", "--xmin", "0.9", "--dx", "0.01")

    def events_of(self, scandir: str, angles: str) -> list[Optional[int]]:
        """NEVENT of the card of each angle's bin; None for a bin without a job."""
        got: list[Optional[int]] = []
        for angle in angles.split(","):
            card_file = self.job(f"theta-{float(angle):.2f}", "in.dat", scandir=scandir)
            got.append(int(read_text(card_file).split("\n")[0])
                       if os.path.exists(card_file) else None)
        return got

    @scan_testing.cases({
        # total, angles: events per bin in the order of the angles
        "exact_shares": (10, "0.25,0.75,1.25,1.75", [2, 2, 2, 4]),
        "one_left_over": (11, "0.25,0.75,1.25,1.75", [2, 2, 2, 5]),  # remainders .2 .2 .2 .4
        # .4 .4 .4 .8: ties go to the smaller angle
        "ties_to_the_smaller_angle": (12, "0.25,0.75,1.25,1.75", [3, 2, 2, 5]),
        "three_left_over": (13, "0.25,0.75,1.25,1.75", [3, 3, 2, 5]),  # .6 .6 .6 .2
        # 14/3 and 7/3; the zero bin is left out
        "a_zero_bin_left_out": (7, "1.75,2.25,2.75", [5, None, 2]),
    })
    def largest_remainders_get_the_events_left_over(
            self, total: int, angles: str, expected: list[Optional[int]]) -> None:
        self.write_lead_table([1, 1, 1, 2, 0, 1, 1, 1, 1, 1])
        self.scan_ok(*self.kLead, "--prepare-only", "--angles", angles, "--total-events",
                     str(total), "--proportional")
        self.assertEqual(self.events_of("scan", angles), expected)

    @scan_testing.cases({
        # SIGMA 7.5 x weight: the small bins' share of 200 is 200/108 = 1.85 events.
        "the_default_minimum": ((), [185, 2, 2, 2, None, 2, 2, 2, 2, 1]),
        "a_minimum_of_5": (("--min-events-per-bin", "5"), [160, 5, 5, 5, None, 5, 5, 5, 5, 5]),
    })
    def bins_below_the_minimum_get_it(self, extra: tuple[str, ...],
                                      expected: list[Optional[int]]) -> None:
        self.write_lead_table([100, 1, 1, 1, 0, 1, 1, 1, 1, 1])
        angles = "0.25,0.75,1.25,1.75,2.25,2.75,3.25,3.75,4.25,4.75"
        self.scan_ok(*self.kLead, "--prepare-only", "--all-bins", "--total-events", "200",
                     "--proportional", *extra)
        self.assertEqual(self.events_of("scan", angles), expected)

    def test_a_total_below_the_minimum_of_every_bin_is_refused(self) -> None:
        self.write_lead_table([100, 1, 1, 1, 0, 1, 1, 1, 1, 1])
        status, out, err = self.scan(*self.kLead, "--prepare-only", "--all-bins",
                                     "--total-events", "44", "--proportional",
                                     "--min-events-per-bin", "5",
                                     scandir="too-few")
        self.assertEqual((status, err), (2, (
            "pi0scan: --total-events 44 cannot give each of the 9 bins with a positive "
            "cross-section 5 events (--min-events-per-bin): give at least 45\n")))
        self.assertFalse(os.path.exists(self.path("too-few")))

    def test_every_lead_bin_gets_events_from_a_small_total(self) -> None:
        self.scan_ok(*self.kLead, "--all-bins", "--total-events", "1000", "--proportional",
                     "--no-plot")
        rows = read_tsv(self.path("scan", "scan.tsv"))
        events = [int(r["events"]) for r in rows]
        self.assertEqual((len(rows), sum(events)), (10, 1000))
        self.assertGreaterEqual(min(events), 1, events)
        self.assertEqual(self.manifest()["left_out"], [])
        for row in rows:
            name = f"theta-{float(row['theta_deg']):.2f}"
            self.assertEqual(len(event_records(self.job(name, "events.dat"))),
                             int(row["events"]))

    @scan_testing.cases({
        "of_a_shared_total": (("--total-events", "500", "--proportional"),),
        "of_events_per_job": (("--events-per-job", "500"),),
    })
    def bin_without_cross_section_left_out_and_listed(self, events: tuple[str, ...]) -> None:
        self.write_lead_table([1, 1, 1, 2, 0, 1, 1, 1, 1, 1])
        out, err = self.scan_ok(*self.kLead, "--angles", "1.75,2.25", *events, "--no-plot")
        rows = read_tsv(self.path("scan", "scan.tsv"))
        self.assertEqual(
            [(r["theta_deg"], r["SIGMA_ub_per_rad"], r["events"], r["status"])
             for r in rows], [("1.75", "15.0", "500", "done")])
        self.assertEqual(os.listdir(self.path("scan", "jobs")), ["theta-1.75"])
        manifest = self.manifest()
        self.assertEqual(manifest["left_out"], [
            {"process": 1, "theta": "2.25", "reason": "dsigma/dtheta is zero above XMIN = 0.9"}])
        self.assertEqual(list(manifest["jobs"]), ["theta-1.75"])
        line = ("left out (dsigma/dtheta is zero above XMIN = 0.9; no event can be made "
                "there): theta-2.25")
        self.assertIn(line + "\n", read_text(self.path("scan", "summary.txt")))
        self.assertTrue(err.endswith(f"pi0scan: {line}\n"), err)
        # --resume asks for the bin again and leaves it out again.
        out, err = self.scan_ok("--resume", "--no-plot", tables=False)
        self.assertIn("1 of 1 jobs already done, skipped", err)
        self.assertEqual(self.manifest()["left_out"], manifest["left_out"])


@scan_testing.expand_cases
class Refusals(ScanTest):
    """A command line or directory that is refused leaves nothing behind and runs nothing."""

    @scan_testing.cases({
        "angle_5": (("--angles", "5.0"), "angle 5.0 deg is outside the tables"),
        "angle_negative": (("--angles", "1,-0.1"), "angle -0.1 deg is outside the tables"),
        "angle_a_word": (("--angles", "1.0,two"), "--angles: 'two' is not a number"),
        "angle_nan": (("--angles", "nan"), "--angles: 'nan' is not a number"),
        "angle_beyond_every_double": (("--angles", "1e400"), "--angles: '1e400' is out of range"),
        "range_to_5": (("--range", "4.5", "5.5", "0.5"), "angle 5.0 deg is outside the tables"),
        "range_step_0": (("--range", "1", "2", "0"), "--range: the step must be positive"),
        "range_step_below_every_double": (("--range", "0", "4.9", "1e-5000"),
                                          "--range: '1e-5000' is out of range"),
        "range_step_of_the_least_double": (("--range", "0", "4.9", "5e-324"),
                                           "--range: about 9.8e+323 angles"),
        "no_angles": ((), "no angles: give --angles, --range or --all-bins"),
        "streams_beyond_the_last": (("--all-bins", "--legacy-streams", "--first-stream", "207"),
                                    "50 jobs need the streams 207 to 256, but there are only "
                                    "256"),
        "first_stream_256": (("--angles", "1", "--legacy-streams", "--first-stream", "256"),
                             "--first-stream: 256 is outside 0 to 255"),
        "first_stream_without_the_legacy_sequence": (
            ("--angles", "1", "--first-stream", "2"),
            "--first-stream and --stream-step choose streams of the legacy sequence: "
            "give --legacy-streams too"),
        "parts_of_the_legacy_sequence": (
            ("--angles", "1", "--legacy-streams", "--max-events-per-job", "5"),
            "--max-events-per-job needs the counter-based generator"),
        "slurm_options_locally": (("--angles", "1", "--backend", "local", "--partition", "short"),
                                  "belong to --backend slurm"),
        "own_sbatch_option": (("--angles", "1", "--backend", "slurm", "--sbatch-arg=--array=1-5"),
                              "pi0scan sets this sbatch option itself"),
        "seed_of_5000_digits": (("--angles", "1", "--seed", "1" * 5000),
                                "--seed: a number of 5000 digits is outside 0 to "
                                "18446744073709551615"),
        "threads_0": (("--angles", "1", "--threads", "0"), "--threads: 0 is outside 1 to 1024"),
    })
    def refused_command_line(self, extra: tuple[str, ...], message: str) -> None:
        status, out, err = self.scan(*kCarbon, "--events-per-job", "10", *extra)
        self.assertEqual(status, 2, err)
        self.assertEqual(err, f"pi0scan: {err[9:].splitlines()[0]}\n", "one line")
        self.assertIn(message, err)
        self.assertFalse(os.path.exists(self.path("scan")))

    @scan_testing.cases({
        "xmin_1": (("--xmin", "1.0", "--dx", "0.01", "--events-per-job", "10"),
                   "--xmin: 1.0 is outside [0, 1)"),
        "xmin_negative": (("--xmin", "-0.1", "--dx", "0.01", "--events-per-job", "10"),
                          "--xmin: -0.1 is outside [0, 1)"),
        "dx_0": (("--xmin", "0.9", "--dx", "0", "--events-per-job", "10"),
                 "--dx: 0 must be at least 1.2e-4"),
        "dx_too_small": (("--xmin", "0.9", "--dx", "1e-4", "--events-per-job", "10"),
                         "--dx: 1e-4 must be at least 1.2e-4"),
        "events_0": (("--xmin", "0.9", "--dx", "0.01", "--events-per-job", "0"),
                     "--events-per-job: 0 is outside 1 to 2147483647"),
        "events_in_exponent_form": (("--xmin", "0.9", "--dx", "0.01", "--events-per-job", "1e3"),
                                    "--events-per-job: '1e3' is not a whole number"),
        "events_of_5000_digits": (("--xmin", "0.9", "--dx", "0.01", "--events-per-job",
                                   "9" * 5000),
                                  "--events-per-job: a number of 5000 digits is outside 1 to "
                                  "2147483647"),
        "no_events": (("--xmin", "0.9", "--dx", "0.01"),
                      "--events-per-job or --total-events is needed"),
    })
    def refused_run_values(self, args: tuple[str, ...], message: str) -> None:
        base = ("--process", "incoherent", "--target", "carbon", "--angles", "1")
        status, out, err = self.scan(*base, *args)
        self.assertEqual(status, 2, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(message, err)
        self.assertFalse(os.path.exists(self.path("scan")))

    def test_missing_table_and_missing_pi0gen(self) -> None:
        os.unlink(os.path.join(self.tables, "WNI_Pb.dat"))
        status, out, err = self.scan(
            "--process",
            "omega",
            "--target",
            "lead",
            "--xmin",
            "0.05",
            "--dx",
            "0.02",
            "--angles",
            "1",
            "--events-per-job",
            "10",
        )
        self.assertEqual(status, 2)
        self.assertIn("--tables: WNI_Pb.dat missing in", err)
        status, out, err = self.scan(
            *kCarbon, "--angles", "1", "--events-per-job", "10", "--pi0gen",
            self.path("no-such-pi0gen"), pi0gen=False,
        )
        self.assertEqual(status, 2)
        self.assertIn("--pi0gen: no executable program at", err)
        self.assertFalse(os.path.exists(self.path("scan")))

    @scan_testing.cases({"as_it_is": ((),), "fresh": (("--fresh",),)})
    def folder_that_holds_no_scan_never_touched(self, extra: tuple[str, ...]) -> None:
        os.makedirs(self.path("scan"))
        with open(self.path("scan", "notes.txt"), "w") as f:
            f.write("mine\n")
        status, out, err = self.scan(*kCarbon, "--angles", "1", "--events-per-job", "10", *extra)
        self.assertEqual(status, 2)
        self.assertIn("is not empty and holds no scan", err)
        self.assertEqual(os.listdir(self.path("scan")), ["notes.txt"])

    @scan_testing.cases({
        "other_events": (("--angles", "1,2", "--events-per-job", "200"), "events ("),
        "other_bins": (("--angles", "1,3", "--events-per-job", "100"),
                       "jobs (before: theta-2.05; now: theta-3.05)"),
        "another_seed": (("--angles", "1,2", "--events-per-job", "100", "--seed", "5"),
                         'random ({"generator": "counter", "seed": 1} before, '
                         '{"generator": "counter", "seed": 5} now)'),
        "the_legacy_sequence": (("--angles", "1,2", "--events-per-job", "100",
                                 "--legacy-streams"),
                                'random ({"generator": "counter", "seed": 1} before, '
                                '{"generator": "legacy", "first_stream": 1, "stream_step": 1} '
                                'now)'),
    })
    def different_scan_refused(self, extra: tuple[str, ...], difference: str) -> None:
        self.scan_ok(*kCarbon, "--angles", "1,2", "--events-per-job", "100", "--no-plot")
        stamps = self.stamps()
        status, out, err = self.scan(*kCarbon, *extra, "--no-plot")
        self.assertEqual(status, 2, err)
        self.assertIn("holds a different scan", err)
        self.assertIn(difference, err)
        self.assertEqual(self.stamps(), stamps)

    def test_other_tables_are_a_different_scan_unless_started_afresh(self) -> None:
        self.scan_ok(*kCarbon, "--angles", "1,2", "--events-per-job", "100", "--no-plot")
        # Changed tables make a different scan too.
        with open(os.path.join(self.tables, "NIC.dat"), "a") as f:
            f.write("\n")
        status, out, err = self.scan(*kCarbon, "--angles", "1,2", "--events-per-job", "100",
                                     "--no-plot")
        self.assertEqual(status, 2)
        self.assertIn("tables (", err)
        # Afresh: the old jobs go, the new scan runs.
        with open(self.path("scan", "notes.txt"), "w") as f:
            f.write("kept\n")
        out, err = self.scan_ok(
            *kCarbon, "--angles", "3", "--events-per-job", "100", "--seed", "9", "--fresh",
            "--no-plot",
        )
        self.assertEqual(os.listdir(self.path("scan", "jobs")), ["theta-3.05"])
        self.assertEqual(read_text(self.path("scan", "notes.txt")), "kept\n")
        self.assertEqual(self.manifest()["jobs"]["theta-3.05"]["random"]["seed"], 9)


class FailedJob(ScanTest):
    """A job whose table was removed fails alone, is reported, and runs again once it is back."""

    def test_failure_is_reported_and_rerun_after_the_fix(self) -> None:
        args = (*kCarbon, "--angles", "0.5,2.0,4.0", "--events-per-job", "2000", "--no-plot")
        self.scan_ok(*args, "--prepare-only")
        self.assertEqual(read_tsv(self.path("scan", "scan.tsv"))[1]["status"], "new")
        table = self.job("theta-2.05", "NIC.dat")
        link = os.readlink(table)
        os.unlink(table)

        status, out, err = self.scan(*args)
        self.assertEqual(status, 1, err)
        self.assertRegex(
            err,
            rf"job failed: {re.escape(self.job('theta-2.05'))}: exit status 29: "
            r"forrtl: severe \(29\): file not found.*NIC\.dat",
        )
        self.assertIn("1 of 3 jobs failed", err)
        rows = read_tsv(self.path("scan", "scan.tsv"))
        self.assertEqual(
            [(r["theta_deg"], r["SIGMA_ub_per_rad"], r["status"]) for r in rows],
            [
                ("0.55", rows[0]["SIGMA_ub_per_rad"], "done"),
                ("2.05", "NA", "failed"),
                ("4.05", rows[2]["SIGMA_ub_per_rad"], "done"),
            ],
        )
        self.assertIn("angle bins done: 2 of 3", out)
        record = self.manifest()["jobs"]["theta-2.05"]
        self.assertEqual((record["status"], record["exit_status"]), ("failed", 29))
        for name in ("theta-0.55", "theta-4.05"):
            self.assertEqual(len(event_records(self.job(name, "events.dat"))), 2000)
        stamps = {k: v for k, v in self.stamps().items() if k[0] != "theta-2.05"}

        # Not fixed: it fails again, the others are left alone.
        status, out, err = self.scan(*args)
        self.assertEqual(status, 1)
        self.assertIn("2 of 3 jobs already done, skipped", err)
        self.assertIn(f"job failed: {self.job('theta-2.05')}: exit status 29", err)

        # The table is back: only the failed job runs, and it makes what pi0gen makes by hand.
        os.symlink(link, table)
        out, err = self.scan_ok(*args)
        self.assertIn("2 of 3 jobs already done, skipped", err)
        self.assertIn("running 1 job (2000 events)", err)
        self.assertEqual({k: v for k, v in self.stamps().items() if k[0] != "theta-2.05"}, stamps)
        expected = self.direct_run(card(2000, 1, 1, "2.05", 0.9, 0.01), seeded(21), ["NIC.dat"])
        self.assertEqual(read_bytes(self.job("theta-2.05", "events.dat")), expected["events.dat"])
        self.assertEqual(read_bytes(self.job("theta-2.05", "stderr.txt")), b"")
        self.assertEqual([r["status"] for r in read_tsv(self.path("scan", "scan.tsv"))],
                         ["done"] * 3)


@scan_testing.expand_cases
class ThreadsPerJob(ScanTest):
    """Each job's pi0gen gets --threads, the processors shared among the jobs run at once."""

    @scan_testing.cases({
        # options, the threads of each job on P processors (P: those this process may use)
        "one_job_at_once_gets_every_processor": (["-j", "1"], lambda p: p),
        "threads_given": (["--threads", "3"], lambda p: 3),
        "as_many_jobs_as_processors_each_on_one": ([], lambda p: max(1, p // min(p, 3))),
    })
    def threads(self, options: list[str], threads: Any) -> None:
        log = self.path("calls.log")
        wrapper = self.path("pi0gen")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >>'{log}'\nexec '{kPi0gen}' \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.scan_ok("--pi0gen", wrapper, *kCarbon, "--angles", "1,2,3", "--events-per-job",
                     "20", *options, pi0gen=False)
        calls = [line for line in read_text(log).splitlines() if line.startswith("--seed")]
        processors = len(os.sched_getaffinity(0))
        self.assertEqual(len(calls), 3)
        for call in calls:
            self.assertTrue(call.endswith(f" --threads {threads(processors)}"), call)


class CopiedTables(ScanTest):
    """--copy-tables: tables copied, not linked, the same results; a folder name with a blank."""

    def test_copies_give_the_same_results(self) -> None:
        args = (*kCarbon, "--angles", "1.5", "--events-per-job", "1000", "--no-plot")
        self.scan_ok(*args, scandir="linked")
        self.scan_ok(*args, "--copy-tables", scandir="copied tables")
        table = self.job("theta-1.55", "NIC.dat", scandir="copied tables")
        self.assertFalse(os.path.islink(table))
        self.assertEqual(read_bytes(table), read_bytes(os.path.join(self.tables, "NIC.dat")))
        for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat", "in.dat"):
            self.assertEqual(
                read_bytes(self.job("theta-1.55", name, scandir="copied tables")),
                read_bytes(self.job("theta-1.55", name, scandir="linked")),
            )


class StreamChoice(ScanTest):
    """--legacy-streams: where a scan's streams start, how far apart they lie, and a job that
    outruns its stream; every job as pi0gen --stream makes it."""

    def test_streams_from_1_give_the_bytes_of_pi0gen_on_each_stream(self) -> None:
        out, err = self.scan_ok(*kCarbon, "--legacy-streams", "--angles", "0.3,2.0,4.95",
                                "--events-per-job", "3000", "--no-plot")
        manifest = self.manifest()
        self.assertEqual(manifest["definition"]["random"],
                         {"generator": "legacy", "first_stream": 1, "stream_step": 1})
        streams = {"theta-0.25": 1, "theta-2.05": 2, "theta-4.95": 3}
        for name, stream in streams.items():
            self.assertEqual(manifest["jobs"][name]["random"], {"stream": stream})
            expected = self.direct_run(read_text(self.job(name, "in.dat")), stream, ["NIC.dat"])
            for result, content in expected.items():
                self.assertEqual(read_bytes(self.job(name, result)), content, f"{name}/{result}")
        self.assertEqual([(r["stream"], r["status"]) for r in read_tsv(self.path("scan",
                                                                                 "scan.tsv"))],
                         [("1", "done"), ("2", "done"), ("3", "done")])
        self.assertIn("random streams: 1 to 3\n", out)

    def test_first_stream_and_step(self) -> None:
        self.scan_ok(
            *kCarbon,
            "--legacy-streams",
            "--angles",
            "1,2,3",
            "--events-per-job",
            "2000",
            "--first-stream",
            "10",
            "--stream-step",
            "4",
            "--no-plot",
        )
        manifest = self.manifest()
        self.assertEqual(
            [manifest["jobs"][n]["random"] for n in ("theta-1.05", "theta-2.05", "theta-3.05")],
            [{"stream": 10}, {"stream": 14}, {"stream": 18}],
        )
        expected = self.direct_run(card(2000, 1, 1, "2.05", 0.9, 0.01), 14, ["NIC.dat"])
        self.assertEqual(read_bytes(self.job("theta-2.05", "events.dat")), expected["events.dat"])
        # A second scan on further streams adds independent events.
        self.scan_ok(
            *kCarbon,
            "--legacy-streams",
            "--angles",
            "1,2,3",
            "--events-per-job",
            "2000",
            "--first-stream",
            "30",
            "--no-plot",
            scandir="more",
        )
        self.assertNotEqual(
            energies(self.job("theta-2.05", "events.dat", scandir="more")),
            energies(self.job("theta-2.05", "events.dat")),
        )
        # The streams of a scan end at 255.
        self.scan_ok(
            *kCarbon,
            "--legacy-streams",
            "--angles",
            "1,2,3",
            "--events-per-job",
            "10",
            "--first-stream",
            "250",
            "--stream-step",
            "2",
            "--prepare-only",
            scandir="last",
        )
        status, out, err = self.scan(
            *kCarbon,
            "--legacy-streams",
            "--angles",
            "1,2,3,4",
            "--events-per-job",
            "10",
            "--first-stream",
            "250",
            "--stream-step",
            "2",
            scandir="beyond",
        )
        self.assertEqual(status, 2)
        self.assertIn("4 jobs need the streams 250 to 257, but there are only 256", err)

    def test_a_job_longer_than_its_stream_is_flagged(self) -> None:
        status, out, err = self.scan(*kCarbon, "--legacy-streams", "--angles", "2",
                                     "--events-per-job", "6000000", "--prepare-only")
        self.assertEqual(status, 0)
        self.assertIn("warning: theta-2.05: 6000000 events take more than the 16777216 draws "
                      "of its stream", err)
        # About 18 draws per event here: a million events run beyond the stream, and pi0gen says so.
        self.scan_ok(*kCarbon, "--legacy-streams", "--angles", "2", "--events-per-job", "1000000",
                     "--no-plot", scandir="long")
        record = self.manifest("long")["jobs"]["theta-2.05"]
        self.assertEqual((record["status"], record["exit_status"]), ("done", 0))
        self.assertRegex(record["warning"], r"^pi0gen: warning: .*16777216.*stream 1")
        self.assertIn(f"warning: theta-2.05: {record['warning']}",
                      read_text(self.path("long", "summary.txt")))


class ProgressOutput(ScanTest):
    """Progress: a line redrawn in place on a terminal, plain lines otherwise."""

    kArgs = (*kCarbon, "--angles", "1,2,3,4", "--events-per-job", "20000", "-j", "1", "--no-plot")

    def test_plain_lines_when_not_a_terminal(self) -> None:
        out, err = self.scan_ok(*self.kArgs)
        self.assertNotIn("\r", err)
        lines = [line for line in err.splitlines() if re.match(r"pi0scan: \[\d/4 jobs\]", line)]
        self.assertEqual(len(lines), 4, err)
        for done, line in enumerate(lines, start=1):
            self.assertRegex(
                line,
                rf"^pi0scan: \[{done}/4 jobs\] [\d.]+[kM]? events/s(, \d+[hms0-9]* left)?: "
                r"theta-\d\.05 done$",
            )
        self.assertRegex(lines[0], r", \d+s left")

    def test_a_line_redrawn_in_place_on_a_terminal(self) -> None:
        command = [
            sys.executable,
            kPi0scan,
            "--pi0gen",
            kPi0gen,
            "--tables",
            self.tables,
            *self.kArgs,
            self.path("scan"),
        ]
        master, slave = pty.openpty()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=slave)
        os.close(slave)
        output = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                block = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not block:
                break
            output += block
        os.close(master)
        self.assertEqual(process.wait(), 0)
        text = output.decode("utf-8")
        redraws = re.findall(r"\r\x1b\[K(\[\d/4 jobs\][^\r\n]*)", text)
        self.assertIn("[1/4 jobs]", " ".join(redraws))
        self.assertTrue(any(re.fullmatch(r"\[1/4 jobs\] [\d.]+[kM]? events/s, \d+s left", r)
                            for r in redraws), redraws)
        self.assertNotIn("theta-1.05 done", text)


if __name__ == "__main__":
    scan_testing.main()
