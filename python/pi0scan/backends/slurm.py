"""The jobs as one Slurm job array: sbatch to submit, squeue to follow, scancel to cancel.

Each task of the array runs slurm/job.sh, which starts pi0gen in the task's
job folder and leaves the exit status and run time in slurm/status/NAME.
pi0scan reads those files, so the compute nodes need to see the scan
directory, and nothing but the files tells how a task ended.

With --export the cluster also collects the jobs and writes the export, so
that no step of it depends on the submitting machine:

    job array      slurm/job.sh, one task per job
    collecting     slurm/collect.sh, sbatch --dependency=afterany:ARRAY: runs
                   pi0scan.collect on a node, which records every task's end in
                   the manifest as pi0scan would (checking the result files'
                   sizes and checksums), writes the summary and ends with exit
                   status 0 only when every job of the scan is done
    export array   slurm/export.sh, --dependency=afterok:COLLECTING, one task
                   per part: pi0hepmc --parts N --part K (or the whole sample in
                   one task), which reads the manifest the collecting step wrote
                   and refuses a scan with a job not done; with the collecting
                   step failed Slurm cancels it (--kill-on-invalid-dep)

The submitting pi0scan records the three in the manifest, lets the scan
directory's lock go for the collecting step, follows them in the queue, and
takes the lock back at the end to record the export. A pi0scan stopped
meanwhile is no loss: run again, it refuses while any of the three is
queued and afterwards finds what the cluster recorded.
"""

from __future__ import annotations

import collections
import dataclasses
import importlib.resources
import os
import shutil
import subprocess
import sys
import time
from typing import Optional, Sequence

from ..config import SlurmOptions
from ..errors import Interrupted, Refused, ScanError, note, os_error_text
from ..export import ExportPlan, export_files
from ..files import first_line, fresh_file, read_start
from ..jobs import JobRecord, JobStatus
from ..manifest import (ExportRecord, ExportStatus, Manifest, ScanDirectory, kJobs, kSlurm, now)
from ..progress import Progress
from ..results import inspect_run
from ..values import plural
from .base import Backend

# The scripts of the tasks are files of this package (slurm/job.sh, one task
# of the array; slurm/collect.sh, the collecting step; slurm/export.sh, one
# task of the export). Their arguments and the task list are data: no text
# given by the user is ever part of a script.

# The folders of the Slurm files in the scan directory.
kLogs = "logs"
kStatus = "status"
kExportStatus = "export-status"
# What the export record calls the collecting step and the export among its Slurm jobs.
kCollecting = "collect"
kExporting = "export"
kWhat = {kCollecting: "collecting step", kExporting: "export"}
# How long the collecting step and the submitting pi0scan wait for each other's lock (s).
kLockPatience = 600.0

# Task states in which a task is still queued or running.
kActiveStates = ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED", "REQUEUED",
                 "RESIZING")
# squeue may fail this often in a row (a busy controller) before the scan gives up.
kSqueueRetries = 20


class SqueueFailed(ScanError):
    """squeue gave no answer."""


def slurm_command(name: str) -> str:
    found = shutil.which(name)
    if not found:
        raise ScanError(f"{name} not found: the Slurm backend needs Slurm's client commands "
                        "(Debian: slurm-client)")
    return found


def literal_in_pattern(path: str) -> str:
    """PATH as part of an sbatch file-name pattern that Slurm takes literally.

    Slurm expands %A, %a, %j, %x and the like in the names of a job's output
    files, also in the folder part (the working directory included), and
    reads %% as one %: every % of PATH is doubled. A backslash would turn
    all expansion off, the task numbers of the logs' names too; such paths
    are refused before a scan starts.
    """
    if "\\" in path:
        raise ScanError(f"{path} holds a backslash, which Slurm takes as an escape in file names")
    return path.replace("%", "%%")


def squeue_tasks(array_id: str) -> Optional[list[str]]:
    """States of the array's tasks still in the queue; None when the array is gone.

    Raises SqueueFailed when squeue gives no answer (a busy controller).
    """
    try:
        done = subprocess.run(
            [slurm_command("squeue"), "-h", "-r", "-j", array_id, "-o", "%T"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
    except OSError as e:
        raise SqueueFailed(f"squeue cannot run: {os_error_text(e)}") from None
    if done.returncode != 0:
        if "Invalid job id" in done.stderr:
            return None
        raise SqueueFailed(first_line(done.stderr) or f"exit status {done.returncode}")
    states = [s.strip() for s in done.stdout.splitlines() if s.strip()]
    active = [s for s in states if s in kActiveStates]
    return active or None


def read_status_file(path: str) -> Optional[tuple[int, float]]:
    """The exit status and seconds a task left in its status file; None when there is none."""
    try:
        with open(path, encoding="ascii") as f:
            fields = f.read().split()
        return int(fields[0]), int(fields[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def _array_of(record: JobRecord) -> Optional[str]:
    return record.slurm_job.split("_")[0] if record.slurm_job else None


def _refuse_if_queued(job_id: str, what: str) -> None:
    """Refuses while the Slurm job JOB_ID (WHAT of this scan, 'jobs' or one step) is queued."""
    many = what == "jobs"
    it, runs, were = ("them", "run", "were") if many else ("it", "runs", "was")
    if not shutil.which("squeue"):
        note(f"warning: {what} of this scan {were} submitted as Slurm job {job_id}, "
             f"and squeue is not here to ask about {it}")
    elif squeue_tasks(job_id) is not None:
        raise Refused(f"{what} of this scan still {runs} as Slurm job {job_id}; "
                      f"wait for {it} or cancel {it} (scancel {job_id})")


def refuse_running_arrays(manifest: Manifest) -> None:
    """Refuses to go on while a job array, collecting step or export that an earlier pi0scan
    submitted is still queued."""
    submitted = [r for r in manifest.jobs.values() if r.status == JobStatus.SUBMITTED]
    for array_id in sorted({a for a in map(_array_of, submitted) if a}):
        _refuse_if_queued(array_id, "jobs")
    export = manifest.export
    if export is not None and export.status == ExportStatus.SUBMITTED and export.slurm:
        for key, job_id in export.slurm.items():
            _refuse_if_queued(job_id, f"the {kWhat.get(key, key)}")


def task_log(scan: ScanDirectory, record: JobRecord) -> str:
    """The log of the task that ran RECORD's job (from its ARRAY_TASK)."""
    return scan.file(kSlurm, kLogs, f"{record.slurm_job}.out")


def collect_task(scan: ScanDirectory, record: JobRecord, version: str,
                 interrupted: bool = False) -> None:
    """Records how the task of a submitted job ended, from its status file.

    A task without one never reported: its log says why (a time limit, a
    cancellation), unless pi0scan was INTERRUPTED, which cancelled it.
    """
    status = read_status_file(scan.file(kSlurm, kStatus, record.name))
    job_dir = scan.job_dir(record.name)
    if status is not None:
        record.finish(inspect_run(job_dir, record, status[0], round(status[1], 3), version,
                                  SlurmBackend.name))
        return
    log = task_log(scan, record)
    message = (first_line(read_start(log)) or
               "the task ended without reporting (time limit, cancelled or node failure)")
    record.finish(inspect_run(job_dir, record, None, None, version, SlurmBackend.name,
                              f"{message} (log: {os.path.relpath(log, scan.path)})"))
    if interrupted:
        record.status = JobStatus.INTERRUPTED


def collect_export(scan: ScanDirectory, interrupted: bool = False) -> None:
    """Records how the submitted export ended, from its tasks' status files and its files."""
    record = scan.manifest.export
    if record is None or record.status != ExportStatus.SUBMITTED:
        return
    record.finished = now()
    if interrupted:
        record.status = ExportStatus.INTERRUPTED
        return
    definition = scan.manifest.definition
    jobs = scan.manifest.jobs
    not_done = [j.name for j in definition.jobs
                if j.name not in jobs or jobs[j.name].status != JobStatus.DONE]
    record.status = ExportStatus.FAILED
    if not_done:
        record.diagnostic = (f"not run: {plural(len(not_done), 'job')} of the scan "
                             f"{'is' if len(not_done) == 1 else 'are'} not done")
        return
    choice = record.choice()
    tasks = 1 if choice.parts is None else choice.parts
    export_id = (record.slurm or {}).get(kExporting, "")
    for task in range(1, tasks + 1):
        status = read_status_file(scan.file(kSlurm, kExportStatus, str(task)))
        log = scan.file(kSlurm, kLogs, f"export-{export_id}_{task}.out")
        where = f"(log: {os.path.relpath(log, scan.path)})"
        if status is None:
            said = first_line(read_start(log)) or "the task ended without reporting"
            record.diagnostic = f"export task {task}: {said} {where}"
            return
        if status[0] != 0:
            lines = [line for line in read_start(log).splitlines() if line.strip()]
            said = lines[-1].strip() if lines else "no diagnostic"
            record.diagnostic = f"export task {task}: exit status {status[0]}: {said} {where}"
            return
    missing = [f for f in export_files(choice) if not os.path.isfile(f)]
    if missing:
        record.diagnostic = f"pi0hepmc ended well but did not write {', '.join(missing)}"
        return
    record.status = ExportStatus.DONE


def adopt_submitted(scan: ScanDirectory, version: str) -> None:
    """Jobs and an export that an earlier, stopped pi0scan submitted.

    Collected if they ended; refused if they still run.
    """
    refuse_running_arrays(scan.manifest)
    submitted = [r for r in scan.manifest.jobs.values() if r.status == JobStatus.SUBMITTED]
    for record in submitted:
        status = read_status_file(scan.file(kSlurm, kStatus, record.name))
        if status is not None:
            ran_with = record.outcome.pi0gen if record.outcome else version
            record.finish(inspect_run(scan.job_dir(record.name), record, status[0],
                                      round(status[1], 3), ran_with, SlurmBackend.name))
        else:
            record.status = JobStatus.INTERRUPTED
    export = scan.manifest.export
    exported = export is not None and export.status == ExportStatus.SUBMITTED
    collect_export(scan)
    if submitted or exported:
        scan.save()


@dataclasses.dataclass(frozen=True)
class Submitted:
    """A Slurm job that pi0scan submitted: its id and what it is, for the messages."""

    job_id: str
    what: str


class SlurmBackend(Backend):
    """The jobs that need to run as one Slurm job array; with an export, the collecting step
    and the export's tasks after it."""

    name = "slurm"

    def __init__(self, pi0gen: str, version: str, options: SlurmOptions, threads: int,
                 export: Optional[ExportPlan] = None) -> None:
        self.pi0gen = pi0gen
        self.version = version
        self.options = options
        self.threads = threads  # of each task's pi0gen, and the processors Slurm gives it
        self.export_plan = export

    @property
    def exports_with_jobs(self) -> bool:
        return self.export_plan is not None

    def where(self, jobs: int) -> str:
        return "Slurm"

    # ------------------------------------------------------------ the sbatch commands

    def _sbatch(self, scan: ScanDirectory, log: str, head: Sequence[str],
                tail: Sequence[str] = (), processors: int = 1) -> list[str]:
        """sbatch with the options every submission shares, its log in slurm/logs/LOG (a
        file-name pattern of Slurm's), PROCESSORS for each task; HEAD first, TAIL after the
        shared options."""
        logs = os.path.join(literal_in_pattern(scan.path), kSlurm, kLogs, log)
        command = [slurm_command("sbatch"), "--parsable", *head, f"--chdir={scan.path}",
                   f"--output={logs}", "--ntasks=1", f"--cpus-per-task={processors}", *tail]
        if self.options.partition:
            command.append(f"--partition={self.options.partition}")
        if self.options.time:
            command.append(f"--time={self.options.time}")
        return command + list(self.options.sbatch_args)

    def sbatch_command(self, scan: ScanDirectory, tasks: int) -> list[str]:
        """The sbatch command that submits TASKS tasks, each running slurm/job.sh."""
        # Each task's pi0gen runs on as many threads as Slurm gives it processors.
        command = self._sbatch(scan, "%A_%a.out", [f"--array=1-{tasks}", "--job-name=pi0scan"],
                               processors=self.threads)
        # The script and its arguments are read as they are: no pattern there.
        return command + [os.path.join(kSlurm, "job.sh"), self.pi0gen,
                          os.path.join(kSlurm, "tasks.tsv"), kJobs]

    def collect_command(self, scan: ScanDirectory, array_id: str) -> list[str]:
        """The collecting step, once every task of ARRAY_ID has ended, however."""
        command = self._sbatch(scan, "collect-%j.out", ["--job-name=pi0scan-collect"],
                               [f"--dependency=afterany:{array_id}", "--kill-on-invalid-dep=yes"])
        return command + [os.path.join(kSlurm, "collect.sh"), self.version, *own_command()]

    def export_command(self, scan: ScanDirectory, plan: ExportPlan,
                       after: Optional[str]) -> list[str]:
        """The export's tasks, after the collecting step AFTER ended well (if given)."""
        parts = plan.choice.parts
        after_options = ([] if after is None
                         else [f"--dependency=afterok:{after}", "--kill-on-invalid-dep=yes"])
        command = self._sbatch(scan, "export-%A_%a.out",
                               [f"--array=1-{parts or 1}", "--job-name=pi0scan-export"],
                               after_options)
        return command + [os.path.join(kSlurm, "export.sh"), plan.pi0hepmc, plan.choice.file,
                          str(parts or 0)]

    # ------------------------------------------------------------ files and submissions

    def _write_task_files(self, scan: ScanDirectory, records: list[JobRecord]) -> None:
        slurm_dir = scan.file(kSlurm)
        try:
            for sub in (kLogs, kStatus):
                os.makedirs(os.path.join(slurm_dir, sub), exist_ok=True)
            self._script(scan, "job.sh")
            fresh_file(os.path.join(slurm_dir, "tasks.tsv"),
                       "".join("\t".join([r.name, *r.pi0gen_arguments(self.threads)]) + "\n"
                               for r in records))
            for record in records:
                for stale in (record.name, record.name + ".part"):
                    path = os.path.join(slurm_dir, kStatus, stale)
                    if os.path.lexists(path):
                        os.unlink(path)
        except OSError as e:
            raise ScanError(f"cannot write {e.filename or slurm_dir}: {os_error_text(e)}") \
                from None

    def _write_export_files(self, scan: ScanDirectory) -> None:
        slurm_dir = scan.file(kSlurm)
        try:
            for sub in (kLogs, kExportStatus):
                os.makedirs(os.path.join(slurm_dir, sub), exist_ok=True)
            self._script(scan, "collect.sh")
            self._script(scan, "export.sh")
            status_dir = os.path.join(slurm_dir, kExportStatus)
            for stale in os.listdir(status_dir):
                os.unlink(os.path.join(status_dir, stale))
        except OSError as e:
            raise ScanError(f"cannot write {e.filename or slurm_dir}: {os_error_text(e)}") \
                from None

    @staticmethod
    def _script(scan: ScanDirectory, name: str) -> None:
        path = scan.file(kSlurm, name)
        fresh_file(path, script_text(name))
        os.chmod(path, 0o755)

    @staticmethod
    def _submit(scan: ScanDirectory, command: list[str], what: str) -> str:
        """Submits COMMAND; its job id."""
        try:
            done = subprocess.run(command, cwd=scan.path, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True)
        except OSError as e:
            raise ScanError(f"sbatch cannot run: {os_error_text(e)}") from None
        if done.returncode != 0:
            reason = first_line(done.stderr) or f"exit status {done.returncode}"
            raise ScanError(f"sbatch refused {what}: {reason}")
        job_id = done.stdout.strip().split(";")[0]
        if not job_id.isdigit():
            raise ScanError(f"sbatch answered '{done.stdout.strip()}' instead of a job id")
        return job_id

    # ------------------------------------------------------------ the jobs

    def run(self, scan: ScanDirectory, records: list[JobRecord], progress: Progress) -> bool:
        if self.export_plan is not None:
            return self._run_with_export(scan, records, progress, self.export_plan)
        self._write_task_files(scan, records)
        array_id = self._submit(scan, self.sbatch_command(scan, len(records)), "the job array")
        waiting = {r.name: r for r in records}
        interrupted = False
        # From here on the array exists: an interrupt cancels it, whenever it comes.
        try:
            self._mark_submitted(records, array_id)
            # On the disk before it is announced: a pi0scan stopped from now on
            # finds the array again in the manifest.
            scan.save(durable=True)
            progress.say(f"submitted {plural(len(records), 'job')} as Slurm job array {array_id}")
            self._follow(scan, array_id, waiting, progress)
        except (KeyboardInterrupt, Interrupted):
            interrupted = True
            progress.say(f"interrupted: cancelling Slurm job {array_id}")
            self._cancel([array_id], progress)
        for name, record in waiting.items():
            collect_task(scan, record, self.version, interrupted)
            if not interrupted:
                progress.job_finished(record)
        progress.extra = ""
        scan.save()
        return interrupted

    @staticmethod
    def _mark_submitted(records: Sequence[JobRecord], array_id: str) -> None:
        for task, record in enumerate(records, start=1):
            record.status = JobStatus.SUBMITTED
            record.slurm_job = f"{array_id}_{task}"

    def _follow(self, scan: ScanDirectory, array_id: str, waiting: dict[str, JobRecord],
                progress: Progress) -> None:
        """Collects the tasks that end until none waits or the array left the queue.

        Tasks still in WAITING afterwards never reported their end.
        """
        poll = self.options.poll
        status_dir = scan.file(kSlurm, kStatus)
        gone_since: Optional[float] = None
        squeue_failures = 0
        while waiting:
            for name in list(waiting):
                status = read_status_file(os.path.join(status_dir, name))
                if status is not None:
                    record = waiting.pop(name)
                    record.finish(inspect_run(scan.job_dir(name), record, status[0],
                                              round(status[1], 3), self.version, self.name))
                    scan.save_now_and_then()
                    progress.job_finished(record)
            if not waiting:
                return
            try:
                states = squeue_tasks(array_id)
                squeue_failures = 0
            except SqueueFailed as e:
                squeue_failures = self._squeue_failed(e, squeue_failures, [array_id])
                continue
            if states is None:
                # Gone from the queue: what has no status now never ran to its end.
                # Allow a shared file system a moment to show late files.
                gone_since = gone_since or time.monotonic()
                if time.monotonic() - gone_since > max(5.0, 2 * poll):
                    return
            else:
                self._show_queue(progress, states)
            time.sleep(poll if states is not None else 0.5)

    def _squeue_failed(self, error: SqueueFailed, failures: int, ids: Sequence[str]) -> int:
        """One more failure of squeue in a row; gives up after many. Waits a poll."""
        # A controller that is busy for a while is no reason to give up.
        failures += 1
        if failures >= kSqueueRetries:
            raise ScanError(
                f"squeue fails again and again ({error}); the jobs of Slurm job "
                f"{', '.join(ids)} go on: run the same command again later to collect them"
            ) from None
        time.sleep(self.options.poll)
        return failures

    @staticmethod
    def _show_queue(progress: Progress, states: Sequence[str]) -> None:
        counts = collections.Counter(states)
        progress.extra = (f" ({counts.get('RUNNING', 0)} running, "
                          f"{counts.get('PENDING', 0)} pending)")
        progress.draw()

    @staticmethod
    def _cancel(job_ids: Sequence[str], progress: Progress) -> None:
        try:
            subprocess.run([slurm_command("scancel"), *job_ids], stdin=subprocess.DEVNULL)
        except (ScanError, OSError) as e:
            listed = " ".join(job_ids)
            progress.say(f"cannot cancel Slurm job {listed} ({e}); "
                         f"cancel it by hand: scancel {listed}")

    # ------------------------------------------------------------ with the export

    def _run_with_export(self, scan: ScanDirectory, records: list[JobRecord],
                         progress: Progress, plan: ExportPlan) -> bool:
        """The job array, the collecting step and the export, all on the cluster."""
        self._write_task_files(scan, records)
        self._write_export_files(scan)
        submitted = [Submitted(self._submit(scan, self.sbatch_command(scan, len(records)),
                                            "the job array"), "job array")]
        array_id = submitted[0].job_id
        interrupted = False
        released = False
        try:
            collect_id = self._submit(scan, self.collect_command(scan, array_id),
                                      "the collecting step")
            submitted.append(Submitted(collect_id, kWhat[kCollecting]))
            export_id = self._submit(scan, self.export_command(scan, plan, collect_id),
                                     "the export")
            submitted.append(Submitted(export_id, kWhat[kExporting]))
            self._mark_submitted(records, array_id)
            scan.manifest.export = ExportRecord(
                plan.choice.file, plan.choice.parts, ExportStatus.SUBMITTED, plan.version,
                slurm={kCollecting: collect_id, kExporting: export_id})
            scan.save(durable=True)
            # The collecting step records the jobs: the lock is its from now on.
            scan.close()
            released = True
            progress.say(f"submitted {plural(len(records), 'job')} as Slurm job array "
                         f"{array_id}, the collecting step after it as Slurm job {collect_id} "
                         f"and the export after that as Slurm job {export_id}")
            self._follow_all(scan, records, [s.job_id for s in submitted], progress)
        except (KeyboardInterrupt, Interrupted):
            interrupted = True
            ids = [s.job_id for s in submitted]
            progress.say(f"interrupted: cancelling Slurm job {' '.join(ids)}")
            self._cancel(ids, progress)
        except ScanError:
            if not released:
                # A later submission failed: nothing of the chain may run on.
                self._cancel([s.job_id for s in submitted], progress)
            raise
        if released:
            scan.take_back(kLockPatience)
        for record in scan.manifest.jobs.values():
            if record.status == JobStatus.SUBMITTED:
                # The collecting step did not run to its end: pi0scan does its work.
                collect_task(scan, record, self.version, interrupted)
        collect_export(scan, interrupted)
        progress.extra = ""
        scan.save()
        return interrupted

    def _follow_all(self, scan: ScanDirectory, records: Sequence[JobRecord], ids: Sequence[str],
                    progress: Progress) -> None:
        """Follows the Slurm jobs IDS until every one has left the queue; shows the tasks of the
        array as they end (the collecting step records them)."""
        status_dir = scan.file(kSlurm, kStatus)
        waiting = {r.name: r for r in records}
        squeue_failures = 0
        while True:
            for name in list(waiting):
                status = read_status_file(os.path.join(status_dir, name))
                if status is not None:
                    progress.task_ended(waiting.pop(name), status[0])
            try:
                queued = [squeue_tasks(job_id) for job_id in ids]
                squeue_failures = 0
            except SqueueFailed as e:
                squeue_failures = self._squeue_failed(e, squeue_failures, ids)
                continue
            states = [state for found in queued if found for state in found]
            if not states:
                return
            self._show_queue(progress, states)
            time.sleep(self.options.poll)

    def export(self, scan: ScanDirectory, plan: ExportPlan, progress: Progress) -> bool:
        """The export alone, as tasks of the cluster: the jobs are done already."""
        self._write_export_files(scan)
        export_id = self._submit(scan, self.export_command(scan, plan, None), "the export")
        interrupted = False
        try:
            scan.manifest.export = ExportRecord(
                plan.choice.file, plan.choice.parts, ExportStatus.SUBMITTED, plan.version,
                slurm={kExporting: export_id})
            scan.save(durable=True)
            progress.say(f"submitted the export as Slurm job {export_id}")
            self._follow_all(scan, [], [export_id], progress)
        except (KeyboardInterrupt, Interrupted):
            interrupted = True
            progress.say(f"interrupted: cancelling Slurm job {export_id}")
            self._cancel([export_id], progress)
        collect_export(scan, interrupted)
        progress.extra = ""
        scan.save()
        return interrupted


def script_text(name: str) -> str:
    """The text of the task script NAME, a file of this package."""
    return (importlib.resources.files("pi0scan").joinpath("slurm", name)
            .read_text(encoding="utf-8"))


def own_command() -> list[str]:
    """How a node starts this pi0scan: the same Python and the same command file (a single
    file in the build tree or installed), or the package itself (python3 -m pi0scan, which
    then needs the package importable there as here)."""
    started = os.path.realpath(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if started and os.path.isfile(started) and os.path.basename(started) != "__main__.py":
        return [sys.executable, started]
    return [sys.executable, "-m", "pi0scan"]
