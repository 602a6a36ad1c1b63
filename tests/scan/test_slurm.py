#!/usr/bin/env python3
"""pi0scan's Slurm backend against stand-ins for sbatch, squeue and scancel (fake_slurm.py).

    test_slurm.py [--list | unittest arguments]

The stand-ins come first on PATH, record how they are called and answer as
each test scripts them; their tasks run the real slurm/job.sh and the real
pi0gen. Environment as for test_scan.py.
"""

from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import time
from typing import Any, Union

import fake_slurm
import scan_testing
from scan_testing import cases, expand_cases
from test_scan import ScanTest, kCarbon, kPi0gen, kPi0scan, read_bytes, read_text, read_tsv

kPoll = ("--poll", "0.05")
kTwoJobs = (*kCarbon, "--angles", "1,2", "--events-per-job", "500", "--no-plot")
kSlurm = (*kTwoJobs, "--backend", "slurm", *kPoll)
kNoReport = "the task ended without reporting (time limit, cancelled or node failure)"
# A guard against a hang only: nothing here takes more than seconds.
kPatience = 120.0


def tree(root: str) -> dict[str, Union[str, bytes]]:
    """Every file (its bytes) and link (its target) under ROOT, by relative path."""
    found: dict[str, Union[str, bytes]] = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root)
            found[key] = os.readlink(path) if os.path.islink(path) else read_bytes(path)
    return found


class SlurmTest(ScanTest):
    """The stand-ins first on PATH, answering from a state folder of the test's own."""

    def setUp(self) -> None:
        super().setUp()
        self.state = self.path("slurm-state")
        bin_dir = self.path("bin")
        fake_slurm.install(bin_dir, self.state)
        self.addCleanup(fake_slurm.stop_runners, self.state)
        path = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + os.pathsep + path
        self.addCleanup(os.environ.__setitem__, "PATH", path)

    def scenario(self, **answers: Any) -> None:
        with open(os.path.join(self.state, "scenario.json"), "w", encoding="utf-8") as f:
            json.dump(answers, f)

    def calls(self, program: str) -> list[list[str]]:
        return [c["args"] for c in fake_slurm.calls(self.state, program)]

    def release(self, array_id: str) -> None:
        """The held array's tasks run now, to their end."""
        done = subprocess.run([sys.executable, fake_slurm.__file__, self.state, "release",
                               array_id], timeout=kPatience)
        self.assertEqual(done.returncode, 0)

    def start(self, *args: str, scandir: str = "scan") -> subprocess.Popen[bytes]:
        """pi0scan in the background, its standard error on a pipe."""
        command = [sys.executable, kPi0scan, "--pi0gen", kPi0gen, "--tables", self.tables,
                   *args, self.path(scandir)]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process: subprocess.Popen[bytes]) -> None:
        if process.poll() is None:
            process.kill()
        process.communicate()

    def wait_for(self, process: subprocess.Popen[bytes], text: str) -> str:
        """Standard error of PROCESS up to a line holding TEXT."""
        assert process.stderr is not None
        seen = b""
        deadline = time.monotonic() + kPatience
        while text.encode() not in seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no '{text}' from pi0scan: {seen.decode()}")
            ready, _, _ = select.select([process.stderr], [], [], left)
            block = os.read(process.stderr.fileno(), 65536) if ready else b""
            self.assertTrue(block or not ready, f"pi0scan ended without '{text}': {seen.decode()}")
            seen += block
        return seen.decode()

    def statuses(self, scandir: str = "scan") -> list[str]:
        return [r["status"] for r in read_tsv(self.path(scandir, "scan.tsv"))]


class SlurmBackend(SlurmTest):
    """One job array, the same job folders as the local backend, the options passed on."""

    def test_an_array_makes_what_the_local_backend_makes(self) -> None:
        self.scenario(sbatch="run")
        out, err = self.scan_ok(*kSlurm, "--partition", "short", "--time", "00:10:00",
                                "--sbatch-arg=--qos=low", scandir="slurm")
        self.assertIn("submitted 2 jobs as Slurm job array 4001", err)
        self.scan_ok(*kTwoJobs, scandir="local")
        self.assertEqual(tree(self.path("slurm", "jobs")), tree(self.path("local", "jobs")))
        self.assertEqual(read_bytes(self.path("slurm", "scan.tsv")),
                         read_bytes(self.path("local", "scan.tsv")))
        scan = self.path("slurm")
        self.assertEqual(self.calls("sbatch"), [[
            "--parsable", "--array=1-2", "--job-name=pi0scan", f"--chdir={scan}",
            f"--output={scan}/slurm/logs/%A_%a.out", "--ntasks=1", "--cpus-per-task=1",
            "--partition=short", "--time=00:10:00", "--qos=low",
            "slurm/job.sh", os.path.realpath(kPi0gen), "slurm/tasks.tsv", "jobs"]])
        self.assertEqual(read_text(self.path("slurm", "slurm", "tasks.tsv")),
                         "theta-1.05\t--seed\t1\t--job\t1103806595083\t--threads\t1\n"
                         "theta-2.05\t--seed\t1\t--job\t1103806595093\t--threads\t1\n")
        jobs = self.manifest("slurm")["jobs"]
        self.assertEqual([(r["slurm_job"], r["backend"], r["status"], r["exit_status"])
                          for r in jobs.values()],
                         [("4001_1", "slurm", "done", 0), ("4001_2", "slurm", "done", 0)])
        self.assertEqual(sorted(os.listdir(self.path("slurm", "slurm", "logs"))),
                         ["4001_1.out", "4001_2.out"])

    def test_each_task_gets_the_processors_of_its_threads(self) -> None:
        self.scenario(sbatch="run")
        self.scan_ok(*kSlurm, "--threads", "3", scandir="slurm")
        scan = self.path("slurm")
        self.assertEqual(self.calls("sbatch"), [[
            "--parsable", "--array=1-2", "--job-name=pi0scan", f"--chdir={scan}",
            f"--output={scan}/slurm/logs/%A_%a.out", "--ntasks=1", "--cpus-per-task=3",
            "slurm/job.sh", os.path.realpath(kPi0gen), "slurm/tasks.tsv", "jobs"]])
        self.assertEqual(read_text(self.path("slurm", "slurm", "tasks.tsv")),
                         "theta-1.05\t--seed\t1\t--job\t1103806595083\t--threads\t3\n"
                         "theta-2.05\t--seed\t1\t--job\t1103806595093\t--threads\t3\n")
        self.assertEqual([r["status"] for r in self.manifest("slurm")["jobs"].values()],
                         ["done", "done"])

    def test_a_refused_submission_stops_the_scan(self) -> None:
        self.scenario(sbatch="refuse")
        status, out, err = self.scan(*kSlurm)
        self.assertEqual(status, 1, err)
        self.assertIn("pi0scan: sbatch refused the job array: sbatch: error: Batch job "
                      "submission failed: Invalid partition name\n", err)
        self.assertNotIn("Traceback", err)
        self.assertEqual([r["status"] for r in self.manifest()["jobs"].values()], ["new", "new"])


@expand_cases
class ArrayAsLocal(SlurmTest):
    """Parts of bins and the legacy streams through the array give the local backend's files."""

    @cases({
        "parts_of_bins": (("--max-events-per-job", "200"), [f"{task}\t--threads\t1" for task in (
            "theta-1.05-part-1-of-3\t--seed\t1\t--job\t1103806595083\t--events\t0:166",
            "theta-1.05-part-2-of-3\t--seed\t1\t--job\t1103806595083\t--events\t166:167",
            "theta-1.05-part-3-of-3\t--seed\t1\t--job\t1103806595083\t--events\t333:167",
            "theta-2.05-part-1-of-3\t--seed\t1\t--job\t1103806595093\t--events\t0:166",
            "theta-2.05-part-2-of-3\t--seed\t1\t--job\t1103806595093\t--events\t166:167",
            "theta-2.05-part-3-of-3\t--seed\t1\t--job\t1103806595093\t--events\t333:167")]),
        "legacy_streams": (("--legacy-streams", "--first-stream", "7"),
                           ["theta-1.05\t--stream\t7\t--threads\t1",
                            "theta-2.05\t--stream\t8\t--threads\t1"]),
    })
    def same_files(self, extra: tuple[str, ...], tasks: list[str]) -> None:
        self.scenario(sbatch="run")
        self.scan_ok(*kSlurm, *extra, scandir="slurm")
        self.scan_ok(*kTwoJobs, *extra, scandir="local")
        self.assertEqual(tree(self.path("slurm", "jobs")), tree(self.path("local", "jobs")))
        self.assertEqual(read_bytes(self.path("slurm", "scan.tsv")),
                         read_bytes(self.path("local", "scan.tsv")))
        self.assertEqual(read_text(self.path("slurm", "slurm", "tasks.tsv")).splitlines(), tasks)


@expand_cases
class SlurmFileNamePatterns(SlurmTest):
    """A scan folder whose path holds Slurm's file-name patterns still gets its logs and results."""

    @cases({
        "job_id": ("scan %j",),
        "array_and_task": ("scan %A_%a",),
        "percent_signs": ("100%% %",),
        "padded_name_user_host": ("%4j-%x-%u-%N %s %t",),
    })
    def folder(self, name: str) -> None:
        self.scenario(sbatch="run")
        out, err = self.scan_ok(*kSlurm, scandir=name)
        scan = self.path(name)
        self.assertNotIn("job failed", err)
        self.assertEqual(self.statuses(name), ["done", "done"])
        self.assertEqual(sorted(os.listdir(os.path.join(scan, "slurm", "logs"))),
                         ["4001_1.out", "4001_2.out"])
        (args,) = self.calls("sbatch")
        output = next(a.split("=", 1)[1] for a in args if a.startswith("--output="))
        chdir = next(a.split("=", 1)[1] for a in args if a.startswith("--chdir="))
        self.assertEqual(chdir, scan)
        for task in (1, 2):
            self.assertEqual(
                fake_slurm.expand_pattern(output, chdir, "4001", task, "pi0scan"),
                os.path.join(scan, "slurm", "logs", f"4001_{task}.out"))

    def test_a_backslash_is_refused_before_anything_runs(self) -> None:
        self.scenario(sbatch="run")
        status, out, err = self.scan(*kSlurm, scandir="a\\b")
        self.assertEqual(status, 2, err)
        self.assertIn("holds a backslash, which Slurm takes as an escape in the names of the "
                      "tasks' logs; choose a scan directory without one", err)
        self.assertEqual(self.calls("sbatch"), [])
        self.assertFalse(os.path.exists(self.path("a\\b")))


class SqueueFailures(SlurmTest):
    """squeue that fails: waited for a while, then the scan stops and a re-run collects."""

    def test_a_busy_controller_is_waited_for(self) -> None:
        self.scenario(sbatch="hold", squeue_failures=3)
        process = self.start(*kSlurm)
        # Three calls fail; once squeue answers again, the array runs.
        deadline = time.monotonic() + kPatience
        while len(self.calls("squeue")) < 5:
            self.assertLess(time.monotonic(), deadline, "pi0scan asks squeue no more")
            self.assertIsNone(process.poll(), "pi0scan gave up on a busy controller")
            time.sleep(0.05)
        self.release("4001")
        _, err = process.communicate(timeout=kPatience)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(self.statuses(), ["done", "done"])

    def test_squeue_failing_again_and_again_stops_and_a_rerun_collects(self) -> None:
        self.scenario(sbatch="hold", squeue_failures=1000)
        status, out, err = self.scan(*kSlurm)
        self.assertEqual(status, 1, err)
        self.assertIn("pi0scan: squeue fails again and again (squeue: error: slurm_load_jobs "
                      "error: Socket timed out on send/recv operation); the jobs of Slurm job "
                      "4001 go on: run the same command again later to collect them\n", err)
        self.assertEqual(len(self.calls("squeue")), 20)
        self.assertEqual([r["status"] for r in self.manifest()["jobs"].values()],
                         ["submitted", "submitted"])
        # The controller answers again; the array ran meanwhile.
        self.scenario(sbatch="hold")
        self.release("4001")
        out, err = self.scan_ok(*kSlurm)
        self.assertIn("2 of 2 jobs already done, skipped", err)
        self.assertEqual(len(self.calls("sbatch")), 1)
        self.assertEqual(self.statuses(), ["done", "done"])


@expand_cases
class ArrayGoneUnfinished(SlurmTest):
    """Tasks that leave the queue without reporting fail with what their log says, and run again."""

    @cases({
        "vanished": ("vanish", kNoReport),
        "time_limit": ("timeout", "slurmstepd: error: *** JOB 4002 ON node CANCELLED AT "
                                  "2026-01-01T00:00:00 DUE TO TIME LIMIT ***"),
    })
    def gone(self, answer: str, diagnostic: str) -> None:
        self.scenario(sbatch=answer)
        status, out, err = self.scan(*kSlurm)
        self.assertEqual(status, 1, err)
        job = self.job("theta-1.05")
        self.assertIn(f"pi0scan: job failed: {job}: no exit status: {diagnostic} "
                      "(log: slurm/logs/4001_1.out)\n", err)
        self.assertIn("2 of 2 jobs failed", err)
        self.assertEqual(self.statuses(), ["failed", "failed"])
        self.assertIn("angle bins done: 0 of 2", out)
        self.scenario(sbatch="run")
        self.scan_ok(*kSlurm)
        self.assertEqual(len(self.calls("sbatch")), 2)
        self.assertEqual(self.statuses(), ["done", "done"])


@expand_cases
class Interrupt(SlurmTest):
    """SIGINT or SIGTERM to pi0scan cancels the array; the same command then runs it again."""

    @cases({"sigint": (signal.SIGINT,), "sigterm": (signal.SIGTERM,)})
    def signal(self, signum: int) -> None:
        self.scenario(sbatch="hold")
        process = self.start(*kSlurm)
        self.wait_for(process, "as Slurm job array 4001")
        process.send_signal(signum)
        _, err = process.communicate(timeout=kPatience)
        self.assertEqual(process.returncode, 130, err)
        text = err.decode()
        self.assertIn("pi0scan: interrupted: cancelling Slurm job 4001\n", text)
        self.assertIn("pi0scan: interrupted; run the same command again to finish the scan\n",
                      text)
        self.assertNotIn("Traceback", text)
        self.assertEqual(self.calls("scancel"), [["4001"]])
        self.assertEqual(self.statuses(), ["interrupted", "interrupted"])
        self.scenario(sbatch="run")
        out, err2 = self.scan_ok(*kSlurm)
        self.assertIn("submitted 2 jobs as Slurm job array 4101", err2)
        self.assertEqual(self.statuses(), ["done", "done"])


class Adoption(SlurmTest):
    """pi0scan stopped otherwise: the next run waits for the array, then collects what it made."""

    def submit_and_kill(self) -> None:
        self.scenario(sbatch="hold")
        process = self.start(*kSlurm)
        self.wait_for(process, "as Slurm job array 4001")
        process.kill()
        process.communicate(timeout=kPatience)
        self.assertEqual([r["status"] for r in self.manifest()["jobs"].values()],
                         ["submitted", "submitted"])

    def test_an_array_still_queued_is_waited_for_and_collected_once_done(self) -> None:
        self.submit_and_kill()
        # Neither the same scan nor --fresh goes on while the array is queued.
        for extra in ((), ("--fresh",)):
            status, out, err = self.scan(*kSlurm, *extra)
            self.assertEqual(status, 2, err)
            self.assertIn("jobs of this scan still run as Slurm job 4001; wait for them or "
                          "cancel them (scancel 4001)", err)
        self.release("4001")
        out, err = self.scan_ok(*kSlurm)
        self.assertIn("2 of 2 jobs already done, skipped", err)
        self.assertEqual(len(self.calls("sbatch")), 1)
        jobs = self.manifest()["jobs"]
        self.assertEqual([(r["status"], r["backend"], r["exit_status"]) for r in jobs.values()],
                         [("done", "slurm", 0), ("done", "slurm", 0)])
        self.assertIn("events generated: 1000", out)

    def test_an_array_that_ended_without_its_tasks_runs_again(self) -> None:
        self.submit_and_kill()
        done = subprocess.run(["scancel", "4001"], timeout=kPatience)
        self.assertEqual(done.returncode, 0)
        self.scenario(sbatch="run")
        out, err = self.scan_ok(*kSlurm)
        self.assertIn("running 2 jobs (1000 events)", err)
        self.assertIn("submitted 2 jobs as Slurm job array 4101", err)
        self.assertEqual(len(self.calls("sbatch")), 2)
        self.assertEqual(self.statuses(), ["done", "done"])


if __name__ == "__main__":
    scan_testing.main()
