"""The progress of a scan: jobs done of the total, events per second and time left."""

from __future__ import annotations

import os
import sys
import time
from typing import Iterable, TextIO

from pi0facts import FACTS

from .jobs import JobRecord, JobStatus
from .manifest import ScanDirectory


class Progress:
    """Jobs done of the total, events per second and time left.

    On a terminal one line is redrawn in place; otherwise a plain line is
    written for every finished job.
    """

    def __init__(self, scan: ScanDirectory, jobs: int, events: int,
                 stream: TextIO = sys.stderr) -> None:
        self.scan = scan
        self.stream = stream
        self.tty = stream.isatty()
        self.total_jobs = jobs
        self.total_events = events
        self.done_jobs = 0
        self.done_events = 0
        self.start = time.monotonic()
        self.last_draw = 0.0
        self.drawn = False
        self.extra = ""  # the queue's state, after the figures

    def rate(self, running_events: int = 0) -> tuple[float, int]:
        elapsed = time.monotonic() - self.start
        events = self.done_events + running_events
        return (events / elapsed if elapsed > 0 else 0.0), events

    def line(self, running_events: int = 0, queue_state: bool = True) -> str:
        rate, events = self.rate(running_events)
        text = f"[{self.done_jobs}/{self.total_jobs} jobs] {format_count(rate)} events/s"
        if rate > 0 and events < self.total_events:
            text += f", {format_duration((self.total_events - events) / rate)} left"
        return text + (self.extra if queue_state else "")

    def draw(self, running_events: int = 0, force: bool = False) -> None:
        if not self.tty:
            return
        t = time.monotonic()
        if force or t - self.last_draw >= 0.25:
            self.last_draw = t
            self.stream.write("\r\x1b[K" + self.line(running_events))
            self.stream.flush()
            self.drawn = True

    def say(self, message: str) -> None:
        """A line of its own, above the progress line."""
        if self.tty and self.drawn:
            self.stream.write("\r\x1b[K")
        self.stream.write(f"pi0scan: {message}\n")
        self.stream.flush()
        self.drawn = False

    def job_finished(self, record: JobRecord) -> None:
        self.done_jobs += 1
        if record.status == JobStatus.DONE:
            self.done_events += record.events
        if record.status == JobStatus.FAILED:
            self.say(failure_text(self.scan, record))
        elif record.warning:
            self.say(f"warning: {record.name}: {record.warning}")
        if not self.tty:
            self.say(f"{self.line(queue_state=False)}: {record.name} {record.status.value}")
        else:
            self.draw(force=True)

    def task_ended(self, record: JobRecord, exit_status: int) -> None:
        """A task of a Slurm array ended; the cluster's collecting step checks and records it."""
        self.done_jobs += 1
        if exit_status == 0:
            self.done_events += record.events
        if not self.tty:
            how = "finished" if exit_status == 0 else f"failed (exit status {exit_status})"
            self.say(f"{self.line(queue_state=False)}: {record.name} {how}")
        else:
            self.draw(force=True)

    def finish(self) -> None:
        if self.tty and self.drawn:
            self.stream.write("\r\x1b[K" + self.line() + "\n")
            self.stream.flush()
            self.drawn = False


def format_count(value: float) -> str:
    if value >= 1e6:
        return f"{value / 1e6:.3g}M"
    if value >= 1e3:
        return f"{value / 1e3:.3g}k"
    return f"{value:.3g}"


def format_duration(seconds: float) -> str:
    whole = int(round(seconds))
    if whole >= 3600:
        return f"{whole // 3600}h{whole % 3600 // 60:02d}m"
    if whole >= 60:
        return f"{whole // 60}m{whole % 60:02d}s"
    return f"{whole}s"


def failure_text(scan: ScanDirectory, record: JobRecord) -> str:
    where = scan.job_dir(record.name)
    status = record.exit_status
    status_text = "no exit status" if status is None else f"exit status {status}"
    return f"job failed: {where}: {status_text}: {record.diagnostic or 'no diagnostic'}"


def running_events(scan: ScanDirectory, records: Iterable[JobRecord]) -> int:
    """Events already written by running jobs, from the size of their events.dat."""
    total = 0
    for record in records:
        try:
            size = os.path.getsize(os.path.join(scan.job_dir(record.name),
                                                FACTS.events_file.name))
        except OSError:
            continue
        total += min(record.events, size // FACTS.event_record_bytes)
    return total
