#!/usr/bin/env python3
"""A damaged manifest, read by every reader of a scan directory: pi0scan (--resume), pi0hepmc
and the pictures (plot-results) each refuse it in one line that names the key, with their
documented exit status, and none writes anything.

    test_manifest_readers.py [--list | unittest arguments]

Environment: PI0GEN, PI0SCAN, PI0HEPMC (the programs under test) and
PYTHONPATH (the source tree's packages, for tools/plot-results' package).
Each row of the table damages one copy of a small scan made by pi0scan: a
value of the wrong type, a job record missing or not of the definition, a
record that disagrees with the definition, an angle that is no bin centre.
"""

from __future__ import annotations

import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Callable

import scan_testing
from scan_testing import cases, expand_cases

kPi0gen = os.environ.get("PI0GEN", "")
kPi0scan = os.environ.get("PI0SCAN", "")
kPi0hepmc = os.environ.get("PI0HEPMC", "")
kPlotResults = os.path.join(scan_testing.kSource, "tools", "plot-results")
kTables = os.path.join(scan_testing.kSource, "examples", "tables")

# Two carbon bins in two parts each.
kJobs = ("theta-1.05-part-1-of-2", "theta-1.05-part-2-of-2", "theta-2.05-part-1-of-2",
         "theta-2.05-part-2-of-2")
Damage = Callable[[Any], Any]


@functools.lru_cache(maxsize=None)
def made_scan() -> str:
    """A finished scan, made once per process."""
    root = tempfile.mkdtemp(prefix="manifest-readers-")
    scan = os.path.join(root, "scan")
    subprocess.run([sys.executable, kPi0scan, "--pi0gen", kPi0gen, "--tables", kTables,
                    "--process", "incoherent", "--target", "carbon", "--angles", "1,2",
                    "--xmin", "0.9", "--dx", "0.01", "--events-per-job", "20",
                    "--max-events-per-job", "10", "--no-plot", scan],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    return scan


def job(manifest: Any, name: str) -> Any:
    return manifest["jobs"][name]


def changed(change: Callable[[Any], object]) -> Damage:
    def damage(manifest: Any) -> Any:
        change(manifest)
        return manifest

    return damage


def set_key(path: list[Any], value: Any) -> Damage:
    def change(manifest: Any) -> None:
        at = manifest
        for key in path[:-1]:
            at = at[key]
        at[path[-1]] = value

    return changed(change)


def theta_elsewhere(manifest: Any) -> None:
    manifest["definition"]["jobs"][0]["theta"] = "1.06"
    job(manifest, kJobs[0])["theta"] = "1.06"


def escaping_name(manifest: Any) -> None:
    manifest["definition"]["jobs"][0]["name"] = ".."
    record = manifest["jobs"].pop(kJobs[0])
    record["name"] = ".."
    manifest["jobs"][".."] = record


@expand_cases
class DamagedManifest(unittest.TestCase):
    """Every reader refuses the same damage in one line naming the same key."""

    def setUp(self) -> None:
        for program in (kPi0gen, kPi0hepmc):
            self.assertTrue(os.access(program, os.X_OK), f"not a program: '{program}'")
        self.root = tempfile.mkdtemp(prefix="damaged-")
        self.addCleanup(shutil.rmtree, self.root)
        self.scan = os.path.join(self.root, "scan")
        shutil.copytree(made_scan(), self.scan, symlinks=True)

    def damage(self, damage: Damage) -> str:
        """Damages the copy's manifest; its text after."""
        path = os.path.join(self.scan, "manifest.json")
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        damaged = damage(manifest)
        text = damaged if isinstance(damaged, str) else json.dumps(damaged, indent=1)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return text

    def refusal(self, command: list[str], status: int, prefix: str) -> str:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        lines = done.stderr.splitlines()
        self.assertEqual((done.returncode, len(lines)), (status, 1), done.stderr)
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        self.assertNotIn("Traceback", done.stderr)
        return lines[0]

    @cases({
        # the damage: the words the refusal holds (the key, and what is wrong)
        "events_as_text": (set_key(["definition", "jobs", 0, "nevent"], "3000"),
                           "definition.jobs[0].nevent: is a string, not an integer"),
        "xmin_as_a_list": (set_key(["definition", "processes", 0, "xmin"], [1]),
                           "definition.processes[0].xmin: is an array, not a string"),
        "seed_as_text": (set_key(["definition", "random", "seed"], "1"),
                         "definition.random.seed: is a string, not an integer"),
        "sigma_not_a_number": (set_key(["jobs", kJobs[0], "header", "sigma"], "x"),
                               f'jobs.{kJobs[0]}.header.sigma: "x" is not a decimal number'),
        "unknown_status": (set_key(["jobs", kJobs[1], "status"], "finished"),
                           f'jobs.{kJobs[1]}.status: is "finished", not one of "new"'),
        "a_key_of_no_manifest": (set_key(["extra"], 1), "extra: is no key of a manifest"),
        "record_of_a_job_removed": (changed(lambda m: m["jobs"].pop(kJobs[3])),
                                    f"jobs: no record of {kJobs[3]}, a job of the scan's "
                                    "definition"),
        "record_of_no_job_of_the_definition": (
            changed(lambda m: m["definition"]["jobs"].pop(0)),
            f"jobs.{kJobs[0]}: is no job of the scan's definition"),
        "record_with_other_events": (set_key(["jobs", kJobs[2], "nevent"], 21),
                                     f"jobs.{kJobs[2]}.nevent: is 21, but definition.jobs[2] "
                                     "has 20"),
        "record_with_other_random_numbers": (
            set_key(["jobs", kJobs[1], "random", "first"], 0),
            f"jobs.{kJobs[1]}.random: is "),
        "angle_no_bin_centre": (changed(theta_elsewhere),
                                "definition.jobs[0].theta: 1.06 is not the centre of an angle "
                                "bin of the scan's pair"),
        "a_name_out_of_the_scan": (changed(escaping_name),
                                   'definition.jobs[0].name: ".." is not the name of a folder'),
        "nested_beyond_any_manifest": (lambda m: "[" * 100000, "is not JSON"),
    })
    def refused_by_every_reader(self, damage: Damage, words: str) -> None:
        self.damage(damage)
        manifest = os.path.join(self.scan, "manifest.json")
        said = self.refusal([sys.executable, kPi0scan, "--pi0gen", kPi0gen, "--resume",
                             self.scan], 2, f"pi0scan: {manifest} cannot be read (")
        self.assertIn(words, said)
        output = os.path.join(self.root, "out.hepmc3")
        said = self.refusal([kPi0hepmc, "--quiet", "-o", output, self.scan], 1,
                            f"pi0hepmc: {self.scan}: manifest.json ")
        self.assertIn(words, said)
        self.assertFalse(os.path.exists(output))
        pictures = os.path.join(self.root, "pictures")
        said = self.refusal([kPlotResults, self.scan, pictures], 1,
                            f"plot-results: {manifest}: ")
        self.assertIn(words, said)
        self.assertFalse(os.path.exists(pictures))

    def test_the_undamaged_scan_is_read_by_every_reader(self) -> None:
        """The copy itself passes, so that each refusal above is the damage's."""
        output = os.path.join(self.root, "out.hepmc3")
        done = subprocess.run([kPi0hepmc, "--quiet", "-o", output, self.scan],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = subprocess.run([sys.executable, kPi0scan, "--pi0gen", kPi0gen, "--resume",
                               "--no-plot", self.scan], capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 of 4 jobs already done, skipped", done.stderr)


if __name__ == "__main__":
    scan_testing.main()
