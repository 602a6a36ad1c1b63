"""The jobs as child processes on this machine, a few at a time."""

from __future__ import annotations

import collections
import os
import queue
import subprocess
import threading
import time
from typing import Optional

from ..config import local_processors, share_processors
from ..errors import Interrupted, os_error_text
from ..export import ExportPlan, run_local_export
from ..jobs import JobRecord, JobStatus, RunOutcome, kStderrFile
from ..manifest import ScanDirectory
from ..progress import Progress, running_events
from ..results import inspect_run
from ..values import plural
from .base import Backend


class LocalBackend(Backend):
    """Runs the jobs as child processes, a few at a time, the processors shared among them.

    The jobs at once and the threads of each (pi0gen --threads) come from
    --jobs and --threads, and what those leave open from the processors
    this process may use (config.share_processors): never jobs times
    processors threads.

    A worker thread per process starts pi0gen, waits for it and inspects the
    results (the checksums are the slow part, so they run in parallel too);
    the main thread records each outcome in the manifest and keeps the
    progress line.
    """

    name = "local"

    def __init__(self, pi0gen: str, version: str, processes: Optional[int],
                 threads: Optional[int]) -> None:
        self.pi0gen = pi0gen
        self.version = version
        self.processes = processes
        self.threads = threads

    def sharing(self, jobs: int) -> tuple[int, int]:
        """The jobs at once and the threads of each, for JOBS jobs to run."""
        return share_processors(local_processors(), jobs, self.processes, self.threads)

    def where(self, jobs: int) -> str:
        at_once, threads = self.sharing(jobs)
        processes = "1 process" if at_once == 1 else f"{at_once} processes at once, each"
        return f"{processes} on {plural(threads, 'thread')}"

    def run(self, scan: ScanDirectory, records: list[JobRecord], progress: Progress) -> bool:
        todo = collections.deque(records)
        finished: queue.Queue[tuple[JobRecord, RunOutcome]] = queue.Queue()
        stop = threading.Event()
        lock = threading.Lock()
        running: dict[str, tuple[subprocess.Popen[bytes], JobRecord]] = {}
        at_once, threads = self.sharing(len(records))

        def run_one(record: JobRecord) -> Optional[RunOutcome]:
            job_dir = scan.job_dir(record.name)
            started = time.monotonic()
            with lock:
                if stop.is_set():
                    return None
                try:
                    err = open(os.path.join(job_dir, kStderrFile), "wb")
                except OSError as e:
                    return inspect_run(job_dir, record, None, 0.0, self.version, self.name,
                                       f"cannot open {kStderrFile}: {os_error_text(e)}")
                with err:
                    try:
                        process = subprocess.Popen(
                            [self.pi0gen, *record.pi0gen_arguments(threads)],
                            cwd=job_dir,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=err,
                        )
                    except OSError as e:
                        return inspect_run(job_dir, record, None, 0.0, self.version, self.name,
                                           f"cannot start {self.pi0gen}: {os_error_text(e)}")
                running[record.name] = (process, record)
            status = process.wait()
            with lock:
                running.pop(record.name, None)
            # A child ended by a signal shows as the shell would show it.
            status = 128 - status if status < 0 else status
            return inspect_run(job_dir, record, status, round(time.monotonic() - started, 3),
                               self.version, self.name)

        def work() -> None:
            while not stop.is_set():
                with lock:
                    if not todo:
                        return
                    record = todo.popleft()
                outcome = run_one(record)
                if outcome is not None:
                    finished.put((record, outcome))

        workers = [threading.Thread(target=work, daemon=True) for _ in range(at_once)]
        for worker in workers:
            worker.start()
        pending = len(records)
        interrupted = False
        try:
            while pending:
                try:
                    record, outcome = finished.get(timeout=0.2)
                except queue.Empty:
                    with lock:
                        active = [r for _, r in running.values()]
                    progress.draw(running_events(scan, active))
                    continue
                pending -= 1
                record.finish(outcome)
                scan.save_now_and_then()
                progress.job_finished(record)
        except (KeyboardInterrupt, Interrupted):
            interrupted = True
        finally:
            if pending:
                # Interrupted, or the manifest could not be saved: nothing runs on.
                stop.set()
                with lock:
                    todo.clear()
                    for process, _ in running.values():
                        if process.poll() is None:
                            process.terminate()  # pi0gen keeps every complete record on SIGTERM
                for worker in workers:
                    worker.join()
        if interrupted:
            while not finished.empty():
                record, outcome = finished.get()
                record.finish(outcome)
                if record.status != JobStatus.DONE:
                    record.status = JobStatus.INTERRUPTED
        scan.save()
        return interrupted

    def export(self, scan: ScanDirectory, plan: ExportPlan, progress: Progress) -> bool:
        """pi0hepmc on this machine, with every processor (its default)."""
        interrupted = False
        try:
            scan.manifest.export = run_local_export(scan, plan.choice, plan.pi0hepmc,
                                                    plan.version)
        except Interrupted:
            interrupted = True
        scan.save()
        return interrupted
