#!/usr/bin/env python3
"""One target's whole physics in one command: a scan of both processes, its multinomial draw and
its export by the real pi0hepmc, every weight exactly 1; a bin cut into parts exports the same
sample as the bin run whole; weights far from 1 are reported.

    test_whole_physics.py [--list | unittest arguments]

Environment as for test_scan.py, with PI0HEPMC the pi0hepmc under test (skipped without it).
"""

from __future__ import annotations

import json
import math
import os
import subprocess
from typing import Any

import scan_testing

from pi0facts import FACTS, bin_cross_section
from pi0plots.scans import read_scans
from pi0scan.draw import multinomial
from test_scan import ScanTest, read_text

kBoth = ("--tables", os.path.join(scan_testing.kSource, "examples", "tables"),
         "--process", "incoherent,omega", "--target", "carbon", "--xmin", "0.9,0.05",
         "--dx", "0.01", "--angles", "0.3,1.05,2.6", "--no-plot")


def hepmc_events(path: str) -> list[tuple[str, str, str]]:
    """(weight line, pion line, process attribute) of every event of a HepMC3 file."""
    events = []
    weight = pion = process = ""
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("E "):
                if pion:
                    events.append((weight, pion, process))
                weight = pion = process = ""
            elif line.startswith("W "):
                weight = line.strip()
            elif line.startswith("P ") and line.split()[3] == "111":
                pion = " ".join(line.split()[4:])
            elif line.startswith("A 0 process "):
                process = line.split()[3]
    if pion:
        events.append((weight, pion, process))
    return events


def run_attribute(path: str, name: str) -> str:
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith(f"A {name} "):
                return line.split(" ", 2)[2].strip()
    return ""


class WholePhysics(ScanTest):
    def setUp(self) -> None:
        found = os.environ.get("PI0HEPMC", "")
        if not found:
            self.skipTest("no pi0hepmc built (PI0HEPMC not set)")
        self.pi0hepmc = found
        super().setUp()

    def test_both_processes_in_one_command_every_weight_one(self) -> None:
        out = self.path("both.hepmc3")
        self.scan_ok(*kBoth, "--total-events", "4000", "--pi0hepmc", self.pi0hepmc,
                     "--export", out, scandir="both")
        manifest = json.loads(read_text(self.path("both", "manifest.json")))
        definition = manifest["definition"]
        self.assertEqual(manifest["format"], 3)
        self.assertEqual(definition["events"], {"total": 4000, "split": "multinomial"})
        # The counts are the draw of the rule, from the cells' dsigma/dtheta and the seed.
        cells = []
        for job in definition["jobs"]:
            record = manifest["jobs"][job["name"]]
            cells.append((job["process"], float(job["theta"]), record["share_dsigma_dtheta"],
                          job["nevent"]))
        cells += [(c["process"], float(c["theta"]), float(c["sigma"]), 0)
                  for c in definition["empty"]]
        cells.sort()
        widths = {p.iproc: p.bin_width for p in FACTS.pairs if p.itarget == 1}
        sigmas = [bin_cross_section(s, widths[p] / 2) for p, _, s, _ in cells]
        self.assertEqual([n for *_, n in cells], multinomial(4000, sigmas, 1))
        events = hepmc_events(out)
        self.assertEqual(len(events), 4000)
        self.assertEqual({w for w, _, _ in events}, {"W 1.0000000000000000000000e+00"})
        self.assertEqual({p for *_, p in events}, {"incoherent", "omega"})
        # The file's cross-section is the sum over every cell, in pb.
        total = math.fsum(sigmas)
        self.assertAlmostEqual(float(run_attribute(out, "cross_section_pb")), total * 1e6,
                               delta=1e-9 * total * 1e6)
        self.assertEqual((run_attribute(out, "process1.XMIN"), run_attribute(out, "process2.XMIN")),
                         ("0.9", "0.05"))
        self.assertEqual(run_attribute(out, "XMIN"), "")
        self.assertTrue(run_attribute(out, "weights").startswith("every event 1"))

    def test_a_bin_cut_into_parts_exports_the_bin_run_whole(self) -> None:
        for name, extra in (("whole", ()), ("cut", ("--max-events-per-job", "700"))):
            self.scan_ok(*kBoth, "--total-events", "3000", *extra, scandir=name)
            done = subprocess.run([self.pi0hepmc, "--quiet", "-o", self.path(f"{name}.hepmc3"),
                                   self.path(name)], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(any("-part-" in job for job in os.listdir(self.path("cut", "jobs"))))
        self.assertEqual(hepmc_events(self.path("cut.hepmc3")),
                         hepmc_events(self.path("whole.hepmc3")))

    def test_weights_far_from_one_are_reported_in_one_line(self) -> None:
        self.scan_ok(*kBoth, "--events-per-job", "300", scandir="per-job")
        done = subprocess.run([self.pi0hepmc, "-o", self.path("w.hepmc3"),
                               self.path("per-job")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0)
        lines = [line for line in done.stderr.splitlines() if "warning" in line]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertRegex(lines[0], r"^pi0hepmc: warning: the event weights run from [0-9.]+ to "
                         r"[0-9.]+, not 1: .*carry the weight.*--total-events")


def as_format_2(manifest: dict[str, Any]) -> dict[str, Any]:
    """A format-3 manifest of one process as pi0scan wrote it before the scans of several
    processes (format 2), written out here key by key."""
    definition = manifest["definition"]
    (process,) = definition["processes"]
    events = {k: v for k, v in definition["events"].items() if k != "split"}
    old = {
        "process": process["process"],
        "target": definition["target"],
        "tables": definition["tables"],
        "xmin": process["xmin"],
        "dx": process["dx"],
        "events": events,
        "random": definition["random"],
        "jobs": [{k: v for k, v in job.items() if k != "process"} for job in definition["jobs"]],
    }
    result = dict(manifest)
    result["format"] = 2
    result["definition"] = old
    result["left_out"] = [{k: v for k, v in e.items() if k != "process"}
                          for e in manifest["left_out"]]
    result["jobs"] = {name: {k: v for k, v in record.items() if k != "process"}
                      for name, record in manifest["jobs"].items()}
    return result


class FormatTwo(ScanTest):
    """A scan directory of format 2 (made before the scans of several processes) is resumed,
    keeping its format, exported and drawn."""

    def test_resumed_exported_and_drawn(self) -> None:
        found = os.environ.get("PI0HEPMC", "")
        if not found:
            self.skipTest("no pi0hepmc built (PI0HEPMC not set)")
        args = ("--tables", os.path.join(scan_testing.kSource, "examples", "tables"),
                "--process", "incoherent", "--target", "carbon", "--xmin", "0.9", "--dx", "0.01",
                "--angles", "1,2", "--total-events", "900", "--proportional", "--no-plot")
        self.scan_ok(*args, scandir="old")
        path = self.path("old", "manifest.json")
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(as_format_2(manifest), f)
        _, err = self.scan_ok("--resume", scandir="old", tables=False)
        self.assertIn("2 of 2 jobs already done, skipped", err)
        with open(path, encoding="utf-8") as f:
            resumed = json.load(f)
        self.assertEqual(resumed["format"], 2)
        self.assertEqual(resumed["definition"], as_format_2(manifest)["definition"])
        done = subprocess.run([found, "--quiet", "-o", self.path("old.hepmc3"), self.path("old")],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(hepmc_events(self.path("old.hepmc3"))), 900)
        scans = read_scans(self.path("old"))
        self.assertEqual([(s.pair.process, s.events) for s in scans], [("incoherent", 900)])


if __name__ == "__main__":
    scan_testing.main()
