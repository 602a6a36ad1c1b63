"""The jobs of a scan: the job as planned, its status, its record in the manifest, its folder.

A Job is what this invocation asks for (a bin or a part of one, its random
numbers, its events, its card). A JobRecord is what the manifest keeps of it
from one invocation to the next: the same and, once a run ended, its
RunOutcome. The keys that other programs read are those of the scan
layout (layout.KEYS).
"""

from __future__ import annotations

import dataclasses
import enum
import os
import shutil
from typing import Any, Optional

from pi0facts import FACTS, Pair

from .bins import AngleBin
from .errors import ScanError, os_error_text
from .files import fresh_file, sha256_of
from pi0facts import scandir
from .randomness import CounterKey, JobRandom, job_random_from_json
from .values import card_number

# The run card pi0gen reads in its working directory.
kCard = FACTS.run_card
# pi0scan keeps each run's standard error beside its results.
kStderrFile = "stderr.txt"


def result_file_names() -> tuple[str, ...]:
    """The result files of a run, in the order pi0gen opens them."""
    return tuple(FACTS.files)


class JobStatus(enum.Enum):
    NEW = "new"  # to run, or prepared and not yet run
    SUBMITTED = "submitted"  # handed to Slurm; its end is not yet collected
    DONE = scandir.STATUS_DONE  # ran to its end with complete results
    FAILED = "failed"  # ran and failed, or its results are not complete
    INTERRUPTED = "interrupted"  # stopped with pi0scan, or never started


@dataclasses.dataclass
class Job:
    """One angle bin of this invocation's scan, or one part of a bin."""

    name: str
    pair: Pair  # the process's pair with the scan's target
    bin: AngleBin
    angles: list[str]  # the requested angles (text) that fall into this bin
    nevent: int = 0  # NEVENT of the card: the events of the whole bin
    random: Optional[JobRandom] = None  # set when the jobs are planned
    share_sigma: Optional[float] = None  # dsigma/dtheta used to share a total

    @property
    def events(self) -> int:
        """The events this job makes: its range of the bin's, or all of them."""
        return self.random.count if isinstance(self.random, CounterKey) else self.nevent

    def card(self, xmin: float, dx: float) -> str:
        """The run card: NEVENT, IPROC, ITARGET, TETA, XMIN, DX, one per record."""
        values = (self.nevent, self.pair.iproc, self.pair.itarget, self.bin.text,
                  card_number(xmin), card_number(dx))
        return "".join(f"{v}\n" for v in values)


@dataclasses.dataclass(frozen=True)
class LeftOut:
    """An angle bin that gets no job: its process, its centre as a card would hold it, and
    why."""

    process: int  # IPROC
    theta: str
    reason: str

    def to_json(self, format: int) -> dict[str, Any]:
        entry: dict[str, Any] = {"process": self.process} if format > 2 else {}
        entry.update(theta=self.theta, reason=self.reason)
        return entry


@dataclasses.dataclass(frozen=True)
class FileSum:
    size: int
    sha256: str


@dataclasses.dataclass(frozen=True)
class RunOutcome:
    """What one run left: its exit, its files, and whether they are complete."""

    exit_status: Optional[int]  # None: no exit status (never started, or no report)
    pi0gen: str  # pi0gen's --version
    backend: str  # where it ran: "local" or "slurm"
    finished: str  # when it was inspected, ISO 8601 in UTC
    seconds: Optional[float]
    files: dict[str, FileSum]  # the result files found, by name
    diagnostic: Optional[str]  # why it failed
    warning: Optional[str]  # what a run that ended well said on standard error
    header: Optional[dict[str, str]]  # TETA_C, DTETA and SIGMA as its header writes them

    @property
    def status(self) -> JobStatus:
        """A run is done when nothing is wrong with it."""
        return JobStatus.DONE if self.diagnostic is None else JobStatus.FAILED

    def to_json(self) -> dict[str, Any]:
        return {
            "exit_status": self.exit_status,
            "pi0gen": self.pi0gen,
            "backend": self.backend,
            "finished": self.finished,
            "seconds": self.seconds,
            "files": {n: {"size": f.size, "sha256": f.sha256} for n, f in self.files.items()},
            "diagnostic": self.diagnostic,
            "warning": self.warning,
            "header": None if self.header is None else dict(self.header),
        }


@dataclasses.dataclass
class JobRecord:
    """A job as the manifest keeps it."""

    name: str
    process: int  # IPROC
    status: JobStatus
    theta: str  # the bin centre as the card holds it
    angles: list[str]
    nevent: int  # NEVENT of the card
    random: JobRandom
    card: str
    share_dsigma_dtheta: Optional[float] = None
    prepared: Optional[bool] = None  # its folder holds the tables (None: never prepared)
    slurm_job: Optional[str] = None  # ARRAY_TASK once submitted to Slurm
    outcome: Optional[RunOutcome] = None  # of the last run

    def finish(self, outcome: RunOutcome) -> None:
        """Records the end of a run."""
        self.outcome = outcome
        self.status = outcome.status

    @property
    def events(self) -> int:
        """The events this job makes: its range of the bin's, or all of them."""
        return self.random.count if isinstance(self.random, CounterKey) else self.nevent

    def pi0gen_arguments(self, threads: int) -> list[str]:
        """pi0gen's options for this job, its events sampled on THREADS threads."""
        return [*self.random.pi0gen_arguments(self.nevent), "--threads", str(threads)]

    @property
    def warning(self) -> Optional[str]:
        return None if self.outcome is None else self.outcome.warning

    @property
    def diagnostic(self) -> Optional[str]:
        return None if self.outcome is None else self.outcome.diagnostic

    @property
    def exit_status(self) -> Optional[int]:
        return None if self.outcome is None else self.outcome.exit_status

    def to_json(self, format: int) -> dict[str, Any]:
        record: dict[str, Any] = {"name": self.name}
        if format > 2:
            record["process"] = self.process
        record.update({
            "status": self.status.value,
            "theta": self.theta,
            "angles": list(self.angles),
            "nevent": self.nevent,
            "random": self.random.to_json(),
            "card": self.card,
        })
        for key, value in (("share_dsigma_dtheta", self.share_dsigma_dtheta),
                           ("prepared", self.prepared), ("slurm_job", self.slurm_job)):
            if value is not None:
                record[key] = value
        if self.outcome is not None:
            record.update(self.outcome.to_json())
        return record


# ---------------------------------------------------------------- records of a validated manifest


def _outcome_from_json(raw: dict[str, Any]) -> RunOutcome:
    seconds = raw["seconds"]
    return RunOutcome(
        exit_status=raw["exit_status"],
        pi0gen=raw["pi0gen"],
        backend=raw["backend"],
        finished=raw["finished"],
        seconds=None if seconds is None else float(seconds),
        files={name: FileSum(entry["size"], entry["sha256"])
               for name, entry in raw["files"].items()},
        diagnostic=raw["diagnostic"],
        warning=raw["warning"],
        header=None if raw["header"] is None else dict(raw["header"]),
    )


def record_from_json(raw: dict[str, Any]) -> JobRecord:
    """A job record of a manifest that fits the scan directory's description."""
    share = raw.get("share_dsigma_dtheta")
    return JobRecord(
        name=raw["name"],
        process=raw["process"],
        status=JobStatus(raw["status"]),
        theta=raw["theta"],
        angles=list(raw["angles"]),
        nevent=raw["nevent"],
        random=job_random_from_json(raw["random"]),
        card=raw["card"],
        share_dsigma_dtheta=None if share is None else float(share),
        prepared=raw.get("prepared"),
        slurm_job=raw.get("slurm_job"),
        outcome=_outcome_from_json(raw) if "files" in raw else None,
    )


def left_out_from_json(raw: dict[str, Any]) -> LeftOut:
    return LeftOut(raw["process"], raw["theta"], raw["reason"])


# ---------------------------------------------------------------- jobs on disk


def is_finished(job_dir: str, record: JobRecord, verify: bool) -> tuple[bool, Optional[str]]:
    """Whether a job's recorded run is done and its files are still what the run left.

    The second value says why a job that was done must run again.
    """
    if record.status != JobStatus.DONE:
        return False, None
    if record.outcome is None:
        return False, "its results are not recorded"
    try:
        with open(os.path.join(job_dir, kCard), encoding="ascii") as f:
            if f.read() != record.card:
                return False, "its run card was changed"
    except (OSError, ValueError):
        return False, "its run card is missing"
    for name, recorded in record.outcome.files.items():
        path = os.path.join(job_dir, name)
        if (not os.path.isfile(path) or os.path.islink(path)
                or os.path.getsize(path) != recorded.size):
            return False, f"{name} is missing or changed"
        try:
            if verify and sha256_of(path)[1] != recorded.sha256:
                return False, f"{name} changed (checksum)"
        except OSError:
            return False, f"{name} cannot be read"
    return True, None


def prepare_job(jobs_dir: str, job_dir: str, record: JobRecord, pair: Pair, tables: str,
                copy_tables: bool) -> None:
    """Makes the job's directory ready for a run: card and empty result files.

    A directory made now also gets the tables. A directory that a previous
    invocation made keeps its tables as they are: the job then shows what is
    wrong there instead of having it hidden.
    """
    for path in (jobs_dir, job_dir):
        if os.path.islink(path):
            raise ScanError(f"{path} is a symbolic link; "
                            "pi0scan writes only inside the scan directory")
    try:
        os.makedirs(job_dir, exist_ok=True)
        if not record.prepared:
            for name in pair.tables:
                target = os.path.join(job_dir, name)
                if os.path.lexists(target):
                    os.unlink(target)
                source = os.path.join(tables, name)
                if copy_tables:
                    shutil.copyfile(source, target)
                else:
                    os.symlink(source, target)
        fresh_file(os.path.join(job_dir, kCard), record.card)
        for name in result_file_names() + (kStderrFile,):
            fresh_file(os.path.join(job_dir, name))
    except OSError as e:
        where = e.filename or job_dir
        raise ScanError(f"cannot prepare the job in {job_dir}: {where}: {os_error_text(e)}") \
            from None
    record.prepared = True
