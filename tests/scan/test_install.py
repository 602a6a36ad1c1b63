#!/usr/bin/env python3
"""The pi0scan command as installed, and as run from the source tree alone.

    test_install.py [--list | unittest arguments]

Environment: CMAKE_COMMAND and PI0GEN_BINARY_DIR (the build to install),
and as for test_scan.py. The build is installed into a temporary prefix,
which is then moved: the installed command finds its packages relative to
itself, and pi0gen beside itself.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import scan_testing
from test_scan import ScanTest, kCarbon, kPi0gen, read_text

from pi0facts import FACTS

kOneJob = (*kCarbon, "--angles", "1", "--events-per-job", "100", "--no-plot")


def run(command: list[str]) -> subprocess.CompletedProcess[str]:
    """COMMAND without PI0GEN in its environment and without pi0gen on its PATH."""
    env = {k: v for k, v in os.environ.items() if k != "PI0GEN"}
    env["PATH"] = os.pathsep.join(
        d for d in os.environ.get("PATH", "").split(os.pathsep)
        if not os.access(os.path.join(d, "pi0gen"), os.X_OK))
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=600)


class InstalledCommand(ScanTest):
    """cmake --install: bin/pi0scan and its packages under share/pi0gen/python."""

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
        for package in ("pi0scan/cli.py", "pi0scan/backends/slurm.py", "pi0facts/facts.json",
                        "scan_layout.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "pi0gen", "python",
                                                        package)), package)
        done = run([command, "--version"])
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"pi0scan {FACTS.generator_version}\n"))
        done = run([command, "--tables", self.tables, *kOneJob, self.path("scan")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"with pi0gen {FACTS.generator_version} on", done.stderr)
        self.assertEqual(self.manifest()["jobs"]["theta-1.05"]["status"], "done")
        self.assertIn("events generated: 100", read_text(self.path("scan", "summary.txt")))


class SourceTree(ScanTest):
    """python3 pi0scan/pi0scan: the package folder run from the source tree, as the script ran."""

    def test_the_package_folder_runs_as_the_command(self) -> None:
        folder = os.path.join(scan_testing.kSource, "pi0scan", "pi0scan")
        done = run([sys.executable, folder, "--version"])
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"pi0scan {FACTS.generator_version}\n"))
        done = run([sys.executable, folder, "--pi0gen", kPi0gen, "--tables", self.tables,
                    *kOneJob, self.path("scan")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.manifest()["jobs"]["theta-1.05"]["status"], "done")
        # Without --pi0gen, PI0GEN or a pi0gen on PATH there is none to find.
        done = run([sys.executable, folder, "--tables", self.tables, *kOneJob,
                    self.path("other")])
        self.assertEqual((done.returncode, done.stderr),
                         (2, "pi0scan: pi0gen not found: give --pi0gen PATH or set PI0GEN\n"))


if __name__ == "__main__":
    scan_testing.main()
