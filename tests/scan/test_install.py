#!/usr/bin/env python3
"""The pi0scan command as installed, and as run from the source tree alone.

    test_install.py [--list | unittest arguments]

Environment: CMAKE_COMMAND and PI0GEN_BINARY_DIR (the build to install),
and as for test_scan.py. The build is installed into a temporary prefix,
which is then moved: the installed command holds its packages, and finds
pi0gen beside itself.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import unittest
from typing import Optional

import scan_testing
from test_scan import ScanTest, kCarbon, kPi0gen, read_text

from pi0facts import FACTS

kOneJob = (*kCarbon, "--angles", "1", "--events-per-job", "100", "--no-plot")


def run(command: list[str], packages: bool = True,
        path: str = "") -> subprocess.CompletedProcess[str]:
    """COMMAND without PI0GEN (nor PI0SAMPLE) in its environment and without pi0gen on its PATH;
    the source tree's packages on PYTHONPATH if PACKAGES, else only PATH there."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PI0GEN", "PI0SAMPLE", "PYTHONPATH")}
    if packages:
        env["PYTHONPATH"] = os.path.join(scan_testing.kSource, "python")
    elif path:
        env["PYTHONPATH"] = path
    env["PATH"] = os.pathsep.join(
        d for d in os.environ.get("PATH", "").split(os.pathsep)
        if not os.access(os.path.join(d, "pi0gen"), os.X_OK))
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=600)


class InstalledCommand(ScanTest):
    """cmake --install: bin/pi0scan, a single file that holds its packages, beside bin/pi0gen."""

    def setUp(self) -> None:
        super().setUp()
        staged = self.path("staged")
        done = subprocess.run([os.environ["CMAKE_COMMAND"], "--install",
                               os.environ["PI0GEN_BINARY_DIR"], "--prefix", staged],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Moved after installing: nothing may point back to where it was installed.
        self.prefix = self.path("moved prefix")
        shutil.move(staged, self.prefix)

    def test_the_installed_command_finds_its_packages_and_pi0gen(self) -> None:
        command = os.path.join(self.prefix, "bin", "pi0scan")
        self.assertTrue(os.access(command, os.X_OK))
        done = run([command, "--version"], packages=False)
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"pi0scan {FACTS.generator_version}\n"))
        done = run([command, "--tables", self.tables, *kOneJob, self.path("scan")],
                   packages=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"with pi0gen {FACTS.generator_version} on", done.stderr)
        self.assertEqual(self.manifest()["jobs"]["theta-1.05"]["status"], "done")
        self.assertIn("events generated: 100", read_text(self.path("scan", "summary.txt")))

    def test_the_installed_plot_results_answers(self) -> None:
        done = run([os.path.join(self.prefix, "bin", "plot-results"), "--help"], packages=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("usage: plot-results"), done.stdout)
        if not os.path.exists(os.path.join(self.prefix, "bin", "pi0sample")):
            return  # a build without HepMC3 has no pi0sample to find
        # An event file is read by the pi0sample installed beside it: its refusal says so.
        junk = self.path("junk.hepmc3")
        with open(junk, "w", encoding="ascii") as f:
            f.write("not an event file\n")
        done = run([os.path.join(self.prefix, "bin", "plot-results"), junk], packages=False)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, f"plot-results: {junk}: holds no events that HepMC3 can "
                         "read: is it an event file of pi0hepmc, whole and in the HepMC3 format?\n")


class SourceTree(ScanTest):
    """python3 -m pi0scan with the source tree's packages on PYTHONPATH, as any package that is
    not installed runs."""

    def test_the_package_runs_as_the_command(self) -> None:
        done = run([sys.executable, "-m", "pi0scan", "--version"])
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"pi0scan {FACTS.generator_version}\n"))
        done = run([sys.executable, "-m", "pi0scan", "--pi0gen", kPi0gen, "--tables",
                    self.tables, *kOneJob, self.path("scan")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.manifest()["jobs"]["theta-1.05"]["status"], "done")
        # Without --pi0gen, PI0GEN or a pi0gen on PATH there is none to find.
        done = run([sys.executable, "-m", "pi0scan", "--tables", self.tables, *kOneJob,
                    self.path("other")])
        self.assertEqual((done.returncode, done.stderr),
                         (2, "pi0scan: pi0gen not found: give --pi0gen PATH or set PI0GEN\n"))


def packaging_python() -> Optional[str]:
    """A Python that can build and install the distribution offline: with pip, setuptools and
    wheel (Debian's python3-pip, python3-setuptools, python3-wheel)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", "import setuptools, wheel, pip"],
                capture_output=True).returncode == 0:
            return python
    return None


kPackagingPython = packaging_python()


@unittest.skipUnless(kPackagingPython, "no Python with pip, setuptools and wheel")
class Distribution(ScanTest):
    """pyproject.toml installs the packages and their console scripts the standard way."""

    def test_pip_installs_the_packages_and_the_console_scripts(self) -> None:
        # A copy of what the distribution is made of: the build writes beside its sources.
        source = self.path("source")
        os.makedirs(source)
        for name in ("pyproject.toml", "README.md"):
            shutil.copy(os.path.join(scan_testing.kSource, name), source)
        shutil.copytree(os.path.join(scan_testing.kSource, "python"),
                        os.path.join(source, "python"),
                        ignore=shutil.ignore_patterns("__pycache__", "CMakeLists.txt"))
        target = self.path("installed")
        assert kPackagingPython is not None
        done = subprocess.run([kPackagingPython, "-m", "pip", "install", "--quiet", "--no-deps",
                               "--no-index", "--no-build-isolation", "--target", target, source],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        for script in ("pi0scan", "plot-results"):
            self.assertTrue(os.access(os.path.join(target, "bin", script), os.X_OK), script)
        for data in ("pi0facts/facts.json", "pi0scan/slurm/job.sh"):
            self.assertTrue(os.path.isfile(os.path.join(target, data)), data)
        done = run([kPackagingPython, os.path.join(target, "bin", "pi0scan"), "--version"],
                   packages=False, path=target)
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"pi0scan {FACTS.generator_version}\n"))


if __name__ == "__main__":
    scan_testing.main()
