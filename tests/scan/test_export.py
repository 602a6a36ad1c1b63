#!/usr/bin/env python3
"""pi0scan --export: pi0hepmc run once the jobs are done, on this machine or as tasks of a Slurm
cluster after a collecting step, and again only when the export is missing or older than the
jobs.

    test_export.py [--list | unittest arguments]

A stand-in for pi0hepmc (fake_pi0hepmc.py) records how it is called and
writes the scan's event records dealt into parts; the stand-ins for sbatch,
squeue and scancel (fake_slurm.py) run the tasks, the collecting step and the
export's tasks with their dependencies. The last class runs the real
pi0hepmc (PI0HEPMC), which must take --parts; it is skipped only where no
pi0hepmc was built.
Environment as for test_scan.py.
"""

from __future__ import annotations

import json
import os
import signal
import shutil
import subprocess
import sys
import time
from collections import Counter
from typing import Any, Callable, Optional

import fake_pi0hepmc
import scan_testing
from scan_testing import cases, expand_cases
from test_scan import (ScanTest, event_records, kCarbon, kPi0gen, kPi0scan, read_bytes,
                       read_text)
from test_slurm import SlurmTest, kPatience, kPoll

kArgs = (*kCarbon, "--angles", "1,2", "--events-per-job", "500", "--max-events-per-job", "300",
         "--no-plot")
kJobs = ("theta-1.05-part-1-of-2", "theta-1.05-part-2-of-2", "theta-2.05-part-1-of-2",
         "theta-2.05-part-2-of-2")
kSkipReason = "no pi0hepmc built (PI0HEPMC not set)"


class ExportTest(ScanTest):
    """The stand-in pi0hepmc in a folder of the test's own, and a folder for the exports."""

    def setUp(self) -> None:
        super().setUp()
        self.hepmc_state = self.path("hepmc-state")
        self.pi0hepmc = fake_pi0hepmc.install(self.path("hepmc-bin"), self.hepmc_state)
        os.makedirs(self.path("out"))

    def hepmc_scenario(self, **answers: Any) -> None:
        with open(os.path.join(self.hepmc_state, "scenario.json"), "w", encoding="utf-8") as f:
            json.dump(answers, f)

    def exports(self) -> list[dict[str, Any]]:
        return fake_pi0hepmc.calls(self.hepmc_state)

    def export_args(self, name: str = "carbon.hepmc3", parts: Optional[int] = 2) -> list[str]:
        args = ["--pi0hepmc", self.pi0hepmc, "--export", self.path("out", name)]
        return args + (["--export-parts", str(parts)] if parts else [])

    def records_of(self, scandir: str = "scan") -> list[str]:
        """The event records of every job of the scan, as text."""
        return [r.decode("latin-1") for job in kJobs
                for r in event_records(self.job(job, "events.dat", scandir=scandir))]

    def export_record(self, scandir: str = "scan") -> dict[str, Any]:
        record: dict[str, Any] = self.manifest(scandir)["export"]
        return record


class LocalExport(ExportTest):
    """The export on this machine: when it runs, what it writes, when it runs again."""

    def test_exported_once_the_jobs_are_done_and_again_only_when_stale(self) -> None:
        out, err = self.scan_ok(*kArgs, *self.export_args())
        files = [self.path("out", f"carbon.{k}.hepmc3") for k in (1, 2)]
        self.assertEqual(self.exports(), [{
            "args": ["--parts", "2", "-o", self.path("out", "carbon.hepmc3"), "."],
            "cwd": self.path("scan")}])
        self.assertIn(f"pi0scan: exported to 2 parts, {files[0]} to {files[1]}\n", err)
        self.assertIn("pi0hepmc: wrote 1000 events\n", err)  # its standard error passed on
        written = [read_text(f).splitlines() for f in files]
        self.assertEqual([w[0] for w in written], ["part 1 of 2", "part 2 of 2"])
        self.assertEqual(Counter(written[0][1:] + written[1][1:]), Counter(self.records_of()))
        record = self.export_record()
        self.assertEqual({k: record[k] for k in ("file", "parts", "status", "pi0hepmc")},
                         {"file": self.path("out", "carbon.hepmc3"), "parts": 2,
                          "status": "done", "pi0hepmc": fake_pi0hepmc.kVersion})

        # Nothing to do: not exported again.
        out, err = self.scan_ok(*kArgs, *self.export_args())
        self.assertIn(f"the export to 2 parts, {files[0]} to {files[1]} is up to date with the "
                      "jobs; not written again", err)
        self.assertEqual(len(self.exports()), 1)
        # Another number of parts, a part removed, results newer than the export, another file:
        # exported again, each time once.
        changes: list[tuple[Callable[[], None], list[str], str]] = [
            (lambda: None, self.export_args(parts=3), "exported before to another file or in "
             "other parts"),
            (lambda: os.unlink(self.path("out", "carbon.3.hepmc3")), self.export_args(parts=3),
             f"{self.path('out', 'carbon.3.hepmc3')} is missing"),
            (lambda: os.utime(self.path("out", "carbon.2.hepmc3"), (time.time() - 3600,) * 2),
             self.export_args(parts=3),
             f"{self.path('out', 'carbon.2.hepmc3')} is older than the jobs' results"),
            (lambda: None, self.export_args("all.hepmc3", None), "exported before to another "
             "file or in other parts"),
        ]
        for count, (change, export, reason) in enumerate(changes, start=2):
            # Steps of one scenario, each on what the one before left.
            change()
            out, err = self.scan_ok(*kArgs, *export)
            self.assertIn(f"pi0scan: exporting ({reason})", err)
            self.assertEqual(len(self.exports()), count)
            self.assertIn("4 of 4 jobs already done, skipped", err)
        self.assertEqual(self.exports()[-1]["args"], ["-o", self.path("out", "all.hepmc3"), "."])
        self.assertEqual(Counter(read_text(self.path("out", "all.hepmc3")).splitlines()[1:]),
                         Counter(self.records_of()))

    def test_no_export_while_a_job_failed(self) -> None:
        self.scan_ok(*kArgs, "--prepare-only")
        os.unlink(self.job(kJobs[1], "NIC.dat"))
        status, out, err = self.scan(*kArgs, *self.export_args())
        self.assertEqual(status, 1, err)
        self.assertIn("pi0scan: no export: the scan has failed jobs\n", err)
        self.assertEqual(self.exports(), [])

    def test_an_exported_scan_with_a_job_failed_since_is_not_exported_again(self) -> None:
        self.scan_ok(*kArgs, *self.export_args())
        # A job whose results changed runs again, and fails without its table.
        with open(self.job(kJobs[1], "events.dat"), "ab") as f:
            f.write(b"stray\r\n")
        os.unlink(self.job(kJobs[1], "NIC.dat"))
        status, out, err = self.scan(*kArgs, *self.export_args())
        self.assertEqual(status, 1, err)
        self.assertIn("pi0scan: no export: the scan has failed jobs\n", err)
        self.assertNotIn("exported to", err)
        self.assertEqual(len(self.exports()), 1)

    def test_a_failed_export_is_reported_and_run_again(self) -> None:
        self.hepmc_scenario(fail="cannot write out/carbon.1.hepmc3: No space left on device")
        status, out, err = self.scan(*kArgs, *self.export_args())
        self.assertEqual(status, 1, err)
        self.assertIn("pi0scan: the export failed: pi0hepmc failed with exit status 1: "
                      "pi0hepmc: cannot write out/carbon.1.hepmc3: No space left on device\n", err)
        self.assertEqual(self.export_record()["status"], "failed")
        self.hepmc_scenario()
        out, err = self.scan_ok(*kArgs, *self.export_args())
        self.assertIn("pi0scan: exporting (not yet exported)", err)
        self.assertEqual(self.export_record()["status"], "done")


@expand_cases
class ExportRefusals(ExportTest):
    """A pi0hepmc that cannot write what is asked is refused before anything runs."""

    @cases({
        "no_parts_in_this_pi0hepmc": (True, "--export-parts: {pi0hepmc} (pi0hepmc 9.9.9) does "
                                            "not write parts (--parts); a later pi0hepmc is "
                                            "needed"),
        "no_such_pi0hepmc": (False, "--pi0hepmc: no executable program at {root}/nowhere"),
    })
    def refused(self, found: bool, message: str) -> None:
        self.hepmc_scenario(parts=False)
        args = self.export_args()
        if not found:
            args[1] = self.path("nowhere")
        status, out, err = self.scan(*kArgs, *args)
        self.assertEqual((status, err), (2, "pi0scan: " + message.format(
            pi0hepmc=os.path.realpath(self.pi0hepmc), root=self.root) + "\n"))
        self.assertFalse(os.path.exists(self.path("scan")))


class SlurmExport(SlurmTest, ExportTest):
    """The export on the cluster: the job array, the collecting step, the export's tasks."""

    def slurm_args(self, name: str = "carbon.hepmc3") -> tuple[str, ...]:
        return (*kArgs, *self.export_args(name), "--backend", "slurm", *kPoll)

    def test_the_cluster_collects_and_exports_what_this_machine_would(self) -> None:
        self.scenario(sbatch="run")
        out, err = self.scan_ok(*self.slurm_args("slurm.hepmc3"), scandir="slurm")
        self.assertIn("submitted 4 jobs as Slurm job array 4001, the collecting step after it "
                      "as Slurm job 4101 and the export after that as Slurm job 4201", err)
        scan = self.path("slurm")
        collect, export = self.calls("sbatch")[1:]
        self.assertEqual(collect, [
            "--parsable", "--job-name=pi0scan-collect", f"--chdir={scan}",
            f"--output={scan}/slurm/logs/collect-%j.out", "--ntasks=1", "--cpus-per-task=1",
            "--dependency=afterany:4001", "--kill-on-invalid-dep=yes", "slurm/collect.sh",
            subprocess.run([kPi0gen, "--version"], capture_output=True, text=True).stdout.strip(),
            sys.executable, os.path.realpath(kPi0scan)])
        self.assertEqual(export, [
            "--parsable", "--array=1-2", "--job-name=pi0scan-export", f"--chdir={scan}",
            f"--output={scan}/slurm/logs/export-%A_%a.out", "--ntasks=1", "--cpus-per-task=1",
            "--dependency=afterok:4101", "--kill-on-invalid-dep=yes", "slurm/export.sh",
            os.path.realpath(self.pi0hepmc), self.path("out", "slurm.hepmc3"), "2"])
        self.assertEqual(sorted(tuple(c["args"]) for c in self.exports()), [
            ("--parts", "2", "--part", str(k), "-o", self.path("out", "slurm.hepmc3"), ".")
            for k in (1, 2)])
        self.assertEqual({c["cwd"] for c in self.exports()}, {scan})
        self.assertIn("pi0scan: collected 4 jobs; 4 of 4 jobs of the scan done\n",
                      read_text(os.path.join(scan, "slurm", "logs", "collect-4101.out")))
        manifest = self.manifest("slurm")
        self.assertEqual({(r["status"], r["backend"]) for r in manifest["jobs"].values()},
                         {("done", "slurm")})
        self.assertEqual({k: manifest["export"][k] for k in ("status", "slurm")},
                         {"status": "done", "slurm": {"collect": "4101", "export": "4201"}})
        # The same scan and export on this machine: the same files.
        self.scan_ok(*kArgs, *self.export_args("local.hepmc3"), scandir="local")
        for k in (1, 2):
            self.assertEqual(read_bytes(self.path("out", f"slurm.{k}.hepmc3")),
                             read_bytes(self.path("out", f"local.{k}.hepmc3")))
        # Nothing to do: nothing submitted.
        out, err = self.scan_ok(*self.slurm_args("slurm.hepmc3"), scandir="slurm")
        self.assertIn("is up to date with the jobs; not written again", err)
        self.assertEqual(len(self.calls("sbatch")), 3)

    def test_a_failed_job_stops_the_export_on_the_cluster(self) -> None:
        self.scenario(sbatch="run")
        self.scan_ok(*kArgs, "--prepare-only")
        link = os.readlink(self.job(kJobs[1], "NIC.dat"))
        os.unlink(self.job(kJobs[1], "NIC.dat"))
        status, out, err = self.scan(*self.slurm_args())
        self.assertEqual(status, 1, err)
        self.assertIn(f"pi0scan: job failed: {self.job(kJobs[1])}: exit status 29", err)
        self.assertIn("pi0scan: the export failed: not run: 1 job of the scan is not done\n", err)
        self.assertIn(f"job failed: {self.job(kJobs[1])}: exit status 29",
                      read_text(self.path("scan", "slurm", "logs", "collect-4101.out")))
        self.assertEqual(self.exports(), [])
        self.assertEqual(self.statuses(), ["failed", "done"])
        # Mended: the failed job, the collecting step and the export run.
        os.symlink(link, self.job(kJobs[1], "NIC.dat"))
        out, err = self.scan_ok(*self.slurm_args())
        self.assertIn("submitted 1 job as Slurm job array 4301, the collecting step after it as "
                      "Slurm job 4401 and the export after that as Slurm job 4501", err)
        self.assertEqual(self.export_record()["status"], "done")
        self.assertEqual(len(self.exports()), 2)

    def test_an_export_alone_runs_on_the_cluster(self) -> None:
        self.scan_ok(*kArgs)
        self.scenario(sbatch="run")
        out, err = self.scan_ok(*self.slurm_args())
        self.assertIn("submitted the export as Slurm job 4001", err)
        (export,) = self.calls("sbatch")
        self.assertFalse([a for a in export if a.startswith("--dependency")])
        self.assertEqual(self.export_record()["status"], "done")
        self.assertEqual(len(self.exports()), 2)

    def test_an_interrupt_cancels_the_array_the_collecting_step_and_the_export(self) -> None:
        self.scenario(sbatch="hold")
        process = self.start(*self.slurm_args())
        self.wait_for(process, "as Slurm job 4201")
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=kPatience)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("pi0scan: interrupted: cancelling Slurm job 4001 4101 4201\n", err.decode())
        self.assertEqual(self.calls("scancel"), [["4001", "4101", "4201"]])
        self.assertEqual(self.export_record()["status"], "interrupted")
        self.assertEqual(self.statuses(), ["interrupted", "interrupted"])

    def test_a_stopped_pi0scan_finds_what_the_cluster_did(self) -> None:
        self.scenario(sbatch="hold")
        process = self.start(*self.slurm_args())
        self.wait_for(process, "as Slurm job 4201")
        process.kill()
        process.communicate(timeout=kPatience)
        for release, step in (("4001", "jobs of this scan still run as Slurm job 4001"),
                              ("4101", "the collecting step of this scan still runs as Slurm "
                                       "job 4101"),
                              ("4201", "the export of this scan still runs as Slurm job 4201")):
            # One step of the chain after the other leaves the queue.
            status, out, err = self.scan(*self.slurm_args())
            self.assertEqual(status, 2, err)
            self.assertIn(step, err)
            self.release(release)
        out, err = self.scan_ok(*self.slurm_args())
        self.assertIn("4 of 4 jobs already done, skipped", err)
        self.assertIn("is up to date with the jobs; not written again", err)
        self.assertEqual(len(self.calls("sbatch")), 3)
        self.assertEqual(self.export_record()["status"], "done")
        self.assertEqual(self.statuses(), ["done", "done"])


def real_pi0hepmc() -> Optional[str]:
    """The pi0hepmc under test; None where none was built."""
    path = os.environ.get("PI0HEPMC", "")
    return path or None


class RealPi0hepmc(SlurmTest):
    """The real pi0hepmc, through the local backend and through the stand-in Slurm cluster."""

    def setUp(self) -> None:
        found = real_pi0hepmc()
        if found is None:
            self.skipTest(kSkipReason)
        done = subprocess.run([found, "--help"], capture_output=True, text=True)
        self.assertIn("--parts", done.stdout, f"{found} does not write parts")
        self.real = found
        super().setUp()
        os.makedirs(self.path("out"))

    def test_local_and_slurm_exports_are_the_same_files(self) -> None:
        self.scenario(sbatch="run")
        for backend in ("local", "slurm"):
            self.scan_ok(*kArgs, "--pi0hepmc", self.real, "--export",
                         self.path("out", f"{backend}.hepmc3"), "--export-parts", "2",
                         "--backend", backend, *(kPoll if backend == "slurm" else ()),
                         scandir=backend)
        events = 0
        for k in (1, 2):
            local = read_bytes(self.path("out", f"local.{k}.hepmc3"))
            self.assertEqual(read_bytes(self.path("out", f"slurm.{k}.hepmc3")), local)
            self.assertTrue(local.startswith(b"HepMC::Version"), local[:40])
            events += sum(1 for line in local.splitlines() if line.startswith(b"E "))
        self.assertEqual(events, 1000)
        # Run again with nothing to do: the parts stay as they are.
        before = [os.stat(self.path("out", f"local.{k}.hepmc3")).st_mtime_ns for k in (1, 2)]
        _, err = self.scan_ok(*kArgs, "--pi0hepmc", self.real, "--export",
                              self.path("out", "local.hepmc3"), "--export-parts", "2",
                              scandir="local")
        self.assertIn("is up to date with the jobs; not written again", err)
        self.assertEqual([os.stat(self.path("out", f"local.{k}.hepmc3")).st_mtime_ns
                          for k in (1, 2)], before)

    def test_compressed_parts_locally_and_on_slurm(self) -> None:
        """--export NAME.hepmc3.zst: parts named NAME.k.hepmc3.zst, the same bytes from both
        backends, zstd's own tool gives back HepMC3 text, and the export is found up to date."""
        zstd = shutil.which("zstd")
        self.assertIsNotNone(zstd, "zstd is not on PATH (tools/setup-packages test installs it)")
        assert zstd is not None
        self.scenario(sbatch="run")
        for backend in ("local", "slurm"):
            self.scan_ok(*kArgs, "--pi0hepmc", self.real, "--export",
                         self.path("out", f"{backend}.hepmc3.zst"), "--export-parts", "2",
                         "--backend", backend, *(kPoll if backend == "slurm" else ()),
                         scandir=backend)
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         [f"{b}.{k}.hepmc3.zst" for b in ("local", "slurm") for k in (1, 2)])
        events = 0
        for k in (1, 2):
            local = read_bytes(self.path("out", f"local.{k}.hepmc3.zst"))
            self.assertEqual(read_bytes(self.path("out", f"slurm.{k}.hepmc3.zst")), local)
            text = subprocess.run([zstd, "-dc", self.path("out", f"local.{k}.hepmc3.zst")],
                                  capture_output=True, check=True).stdout
            self.assertTrue(text.startswith(b"HepMC::Version"), text[:40])
            events += sum(1 for line in text.splitlines() if line.startswith(b"E "))
        self.assertEqual(events, 1000)
        _, err = self.scan_ok(*kArgs, "--pi0hepmc", self.real, "--export",
                              self.path("out", "local.hepmc3.zst"), "--export-parts", "2",
                              scandir="local")
        self.assertIn("is up to date with the jobs; not written again", err)

    def test_both_processes_exported_alike_locally_and_on_slurm(self) -> None:
        """A scan of both processes, its total shared by the draw and a bin cut into parts:
        the cluster's export is the local one, every weight 1."""
        both = ("--tables", os.path.join(scan_testing.kSource, "examples", "tables"),
                "--process", "incoherent,omega", "--target", "carbon", "--xmin", "0.9,0.05",
                "--dx", "0.01", "--angles", "1,2", "--total-events", "1200",
                "--max-events-per-job", "400", "--no-plot")
        self.scenario(sbatch="run")
        for backend in ("local", "slurm"):
            self.scan_ok(*both, "--pi0hepmc", self.real, "--export",
                         self.path("out", f"{backend}.hepmc3"), "--backend", backend,
                         *(kPoll if backend == "slurm" else ()), scandir=backend)
        local = read_bytes(self.path("out", "local.hepmc3"))
        self.assertEqual(read_bytes(self.path("out", "slurm.hepmc3")), local)
        weights = {line for line in local.splitlines()
                   if line.startswith(b"W ") and line != b"W Default"}
        self.assertEqual(weights, {b"W 1.0000000000000000000000e+00"})
        self.assertEqual(sum(1 for line in local.splitlines() if line.startswith(b"E ")), 1200)


if __name__ == "__main__":
    scan_testing.main()
