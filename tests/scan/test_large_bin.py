#!/usr/bin/env python3
"""A bin of 10^7 carbon events cut into 10 parts: the parts are one run of the whole bin, and
pi0hepmc exports them as one run of that bin, its cross-section once and every event with
weight 1.

    test_large_bin.py [--list | unittest arguments]

Some 8 GB of HepMC3 text pass through a temporary folder, read back line by
line; the optimised build runs it (ctest label large). Environment as for
test_scan.py, and PI0HEPMC naming the pi0hepmc under test.
"""

from __future__ import annotations

import hashlib
import math
import os
import subprocess

import scan_testing
from test_scan import ScanTest, card, header_number, kPi0gen

kEvents = 10_000_000
kPartEvents = 1_000_000
kCarbonArgs = ("--process", "incoherent", "--target", "carbon", "--xmin", "0.9", "--dx", "0.01")
# The job key of carbon bin 21 (2.0 to 2.1 degrees): IPROC 2^40 + ITARGET 2^32 + 21.
kCarbonBin21 = 1103806595072 + 21
kChunk = 1 << 22


def body_digest(path: str, digest: "hashlib._Hash") -> None:
    """Feeds DIGEST with the event records of events.dat (all after the column header)."""
    with open(path, "rb") as f:
        head = f.read(kChunk)
        marker = head.index(b"EPI0 (MeV)")
        digest.update(head[head.index(b"\r\n", marker) + 2:])
        while chunk := f.read(kChunk):
            digest.update(chunk)


@scan_testing.labels("large")
class LargeBin(ScanTest):

    def test_ten_parts_export_as_one_run_of_the_bin(self) -> None:
        pi0hepmc = os.environ.get("PI0HEPMC", "")
        self.assertTrue(os.access(pi0hepmc, os.X_OK),
                        f"PI0HEPMC must name pi0hepmc, not '{pi0hepmc}'")
        self.scan_ok(*kCarbonArgs, "--angles", "2", "--events-per-job", str(kEvents),
                     "--max-events-per-job", str(kPartEvents), "--no-plot")
        names = [f"theta-2.05-part-{k}-of-10" for k in range(1, 11)]
        self.assertEqual(sorted(os.listdir(self.path("scan", "jobs"))), sorted(names))

        # The parts, concatenated, are the records of one run of the whole bin.
        whole = self.path("whole")
        os.makedirs(whole)
        os.symlink(os.path.join(self.tables, "NIC.dat"), os.path.join(whole, "NIC.dat"))
        with open(os.path.join(whole, "in.dat"), "w", encoding="ascii") as f:
            f.write(card(kEvents, 1, 1, "2.05", 0.9, 0.01))
        for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat"):
            open(os.path.join(whole, name), "wb").close()
        done = subprocess.run([kPi0gen, "--seed", "1", "--job", str(kCarbonBin21)], cwd=whole,
                              capture_output=True, timeout=3600)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = hashlib.sha256()
        body_digest(os.path.join(whole, "events.dat"), expected)
        joined = hashlib.sha256()
        for name in names:
            body_digest(self.job(name, "events.dat"), joined)
        self.assertEqual(joined.hexdigest(), expected.hexdigest())

        # The export: one bin, ten runs, sigma once.
        sigma = header_number(self.job(names[0], "d2sdtetadx.dat"), "DIFFERENTIAL CS (MICROB/RAD)")
        bin_pb = sigma * (2 * 0.05 * math.pi / 180) * 1e6
        out = self.path("carbon.hepmc3")
        exported = subprocess.run([pi0hepmc, "--quiet", "-o", out, self.path("scan")],
                                  capture_output=True, text=True, timeout=3600)
        self.assertEqual(exported.returncode, 0, exported.stderr)
        attributes: dict[str, str] = {}
        events = 0
        weights = set()
        cross_sections = set()
        with open(out, encoding="ascii") as f:
            for line in f:
                tag = line[:2]
                if tag == "A ":
                    name, _, value = line[2:].rstrip("\n").partition(" ")
                    if name == "0":
                        if value.startswith("GenCrossSection "):
                            cross_sections.add(value)
                    else:
                        attributes[name] = value
                elif tag == "E ":
                    events += 1
                elif tag == "W " and events:
                    weights.add(line)
        os.remove(out)
        self.assertEqual(events, kEvents)
        self.assertEqual((attributes["runs"], attributes["bins"]), ("10", "1"))
        self.assertEqual(attributes["bin1.runs"], " ".join(str(k) for k in range(1, 11)))
        self.assertEqual(attributes["bin1.NEVENT"], str(kEvents))
        self.assertEqual(attributes["NEVENT"], str(kEvents))
        for key in ("cross_section_pb", "bin1.cross_section_pb"):
            self.assertAlmostEqual(float(attributes[key]), bin_pb, delta=1e-9 * bin_pb)
        self.assertEqual(attributes["bin1.weight"], "1")
        self.assertEqual(weights, {"W 1.0000000000000000000000e+00\n"})
        self.assertEqual(cross_sections, {f"GenCrossSection {attributes['cross_section_pb']} 0 "
                                          f"{kEvents} {kEvents}"})
        for k in range(1, 11):
            self.assertEqual(attributes[f"run{k}.random"],
                             f"seed 1, job {kCarbonBin21}, events {(k - 1) * kPartEvents} to "
                             f"{k * kPartEvents - 1}")


if __name__ == "__main__":
    scan_testing.main()
