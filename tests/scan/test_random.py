#!/usr/bin/env python3
"""The random numbers of scans: scans under one seed share no events, a scan repeated gives the
same bytes, and a bin cut into parts gives the events of one run of the whole bin.

    test_random.py [--list | unittest arguments]

Expected events come from pi0gen run by hand (pi0gen --seed S --job J, the
key written out here: IPROC 2^40 + ITARGET 2^32 + bin). Environment as for
test_scan.py.
"""

from __future__ import annotations

import math
import os

import scan_testing
from scan_testing import cases, expand_cases
from test_scan import ScanTest, card, event_records, header_number, read_bytes, read_text
from test_slurm import tree

kCarbonArgs = ("--process", "incoherent", "--target", "carbon", "--xmin", "0.9", "--dx", "0.01")
kLeadArgs = ("--process", "incoherent", "--target", "lead", "--xmin", "0.9", "--dx", "0.01")
kOmegaCarbonArgs = ("--process", "omega", "--target", "carbon", "--xmin", "0.05", "--dx",
                    "0.02")
kCarbonBin21 = 1103806595072 + 21


def energy_and_azimuth(record: bytes) -> tuple[bytes, float]:
    """What the same draws give at any angle: the energy and the azimuth of the pi0."""
    px, py = float(record[0:15]), float(record[15:30])
    return record[45:60], round(math.atan2(py, px), 5)


@expand_cases
class ScansUnderOneSeed(ScanTest):
    """Two scans under one seed on different pairs share no event record, nor the energy and
    azimuth of any event; on the legacy streams, both starting at stream 1, they do."""

    @cases({
        "carbon_and_lead": (kCarbonArgs, kLeadArgs, (), False),
        "two_processes_on_carbon": (kCarbonArgs, kOmegaCarbonArgs, (), False),
        "carbon_and_lead_on_the_legacy_streams": (kCarbonArgs, kLeadArgs, ("--legacy-streams",),
                                                  True),
    })
    def share(self, first: tuple[str, ...], second: tuple[str, ...], extra: tuple[str, ...],
              shared: bool) -> None:
        records: dict[str, list[bytes]] = {}
        for name, pair in (("first", first), ("second", second)):
            self.scan_ok(*pair, *extra, "--angles", "0.1,1.1,2.1", "--events-per-job", "2000",
                         "--no-plot", scandir=name)
            records[name] = [r for job in sorted(os.listdir(self.path(name, "jobs")))
                             for r in event_records(self.job(job, "events.dat", scandir=name))]
            self.assertEqual(len(records[name]), 6000)
        draws = {name: {energy_and_azimuth(r) for r in found} for name, found in records.items()}
        common = draws["first"] & draws["second"]
        if shared:
            self.assertGreater(len(common), 1000)
        else:
            self.assertEqual(set(records["first"]) & set(records["second"]), set())
            self.assertEqual(common, set())


class RepeatedScan(ScanTest):
    """The same scan in two directories gives the same bytes; another seed other events."""

    def test_the_same_scan_twice_and_another_seed(self) -> None:
        # In proportion: the same jobs under every seed (a draw's counts follow the seed).
        args = (*kLeadArgs, "--all-bins", "--total-events", "5000", "--proportional",
                "--max-events-per-job", "1000", "--no-plot")
        self.scan_ok(*args, scandir="one")
        self.scan_ok(*args, scandir="two")
        self.scan_ok(*args, "--seed", "2", scandir="other")
        first = tree(self.path("one", "jobs"))
        self.assertEqual(len([k for k in first if k.endswith("events.dat")]), 13)
        self.assertEqual(tree(self.path("two", "jobs")), first)
        for name in ("scan.tsv", "summary.txt"):
            self.assertEqual(read_bytes(self.path("two", name)), read_bytes(self.path("one", name)))
        other = tree(self.path("other", "jobs"))
        self.assertEqual(sorted(other), sorted(first))
        for key, content in first.items():
            if key.endswith("events.dat"):
                self.assertNotEqual(other[key], content, key)
        self.assertEqual(self.manifest("other")["definition"]["random"],
                         {"generator": "counter", "seed": 2})


class BinInParts(ScanTest):
    """A bin cut into parts: each part a job of its own, all of them one run of the bin."""

    def whole_run(self, nevent: int) -> dict[str, bytes]:
        return self.direct_run(card(nevent, 1, 1, "2.05", 0.9, 0.01),
                               ["--seed", "1", "--job", str(kCarbonBin21)], ["NIC.dat"])

    def test_the_parts_in_order_are_the_events_of_one_run(self) -> None:
        self.scan_ok(*kCarbonArgs, "--angles", "2", "--events-per-job", "100000",
                     "--max-events-per-job", "15000", "--no-plot")
        names = [f"theta-2.05-part-{k}-of-7" for k in range(1, 8)]
        self.assertEqual(sorted(os.listdir(self.path("scan", "jobs"))), sorted(names))
        manifest = self.manifest()
        self.assertEqual(list(manifest["jobs"]), names)
        starts = [0, 14285, 28571, 42857, 57142, 71428, 85714, 100000]
        for k, name in enumerate(names):
            record = manifest["jobs"][name]
            self.assertEqual(record["random"], {"seed": 1, "job": kCarbonBin21, "first": starts[k],
                                                "count": starts[k + 1] - starts[k]})
            self.assertEqual((record["status"], record["nevent"]), ("done", 100000))
            self.assertEqual(read_text(self.job(name, "in.dat")),
                             card(100000, 1, 1, "2.05", 0.9, 0.01))
        whole = self.whole_run(100000)
        joined = [r for name in names for r in event_records(self.job(name, "events.dat"))]
        self.assertEqual(joined, event_records_of(whole["events.dat"]))
        # Each part stands for the bin's SIGMA and counts its own events in the X table.
        sigma = header_number(self.job(names[0], "d2sdtetadx.dat"),
                              "DIFFERENTIAL CS (MICROB/RAD)")
        counts = [0] * 200
        for k, name in enumerate(names):
            path = self.job(name, "d2sdtetadx.dat")
            self.assertEqual(header_number(path, "DIFFERENTIAL CS (MICROB/RAD)"), sigma)
            self.assertEqual(read_bytes(self.job(name, "dsdteta.dat")), whole["dsdteta.dat"])
            part = x_table_counts(read_bytes(path))
            self.assertEqual(sum(part), starts[k + 1] - starts[k])
            counts = [a + b for a, b in zip(counts, part + [0] * (len(counts) - len(part)))]
        self.assertEqual(counts[:len(x_table_counts(whole["d2sdtetadx.dat"]))],
                         x_table_counts(whole["d2sdtetadx.dat"]))
        rows = read_text(self.path("scan", "scan.tsv")).splitlines()
        self.assertEqual(rows[1].split("\t")[4:], ["100000", str(kCarbonBin21), "done"])
        self.assertIn("bins cut into parts (--max-events-per-job 15000): 1 of 1, 7 jobs in all",
                      read_text(self.path("scan", "summary.txt")))

    def test_a_part_that_failed_runs_again_alone(self) -> None:
        args = (*kCarbonArgs, "--angles", "2", "--events-per-job", "3000",
                "--max-events-per-job", "1000", "--no-plot")
        self.scan_ok(*args)
        stamps = self.stamps()
        with open(self.job("theta-2.05-part-2-of-3", "events.dat"), "ab") as f:
            f.write(b"stray\r\n")
        out, err = self.scan_ok(*args)
        self.assertIn("theta-2.05-part-2-of-3 runs again: events.dat is missing or changed", err)
        self.assertIn("running 1 job (1000 events)", err)
        changed = {k for k, v in self.stamps().items() if stamps[k] != v}
        self.assertEqual({job for job, _ in changed}, {"theta-2.05-part-2-of-3"})
        joined = [r for k in (1, 2, 3)
                  for r in event_records(self.job(f"theta-2.05-part-{k}-of-3", "events.dat"))]
        self.assertEqual(joined, event_records_of(self.whole_run(3000)["events.dat"]))


def event_records_of(data: bytes) -> list[bytes]:
    lines = data.split(b"\r\n")
    start = next(i for i, line in enumerate(lines) if b"EPI0 (MeV)" in line) + 1
    return [line for line in lines[start:] if line]


def x_table_counts(data: bytes) -> list[int]:
    """The counts column of an X table, row by row."""
    lines = [line for line in data.split(b"\r\n") if line]
    start = next(i for i, line in enumerate(lines) if b"# of pions" in line) + 1
    return [int(line[48:]) for line in lines[start:]]


if __name__ == "__main__":
    scan_testing.main()
