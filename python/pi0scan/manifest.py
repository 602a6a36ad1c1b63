"""The manifest and the scan directory that holds it.

manifest.json records the scan's definition, every job's record, the bins
left out and the export; it is rewritten whole (through a rename) whenever a
job changes, so that a scan stopped at any moment is found again as far as
it got. Its file name, the folder of the jobs and the keys that other
programs read come from the scan layout (layout.LAYOUT).
"""

from __future__ import annotations

import dataclasses
import datetime
import enum
import fcntl
import json
import os
import shutil
import time
from typing import Any, Callable, Optional

from .config import ExportChoice
from .definition import ScanDefinition, definition_from_json, describe_difference
from .errors import Refused, ScanError, note, os_error_text
from .files import write_atomically
from .jobs import JobRecord, LeftOut, left_out_from_json, record_from_json
from pi0facts import scandir

# The manifest of the first pi0scan, which this one refuses by name.
kEarlierFormat = 1

# The scan directory's layout.
kManifest = scandir.MANIFEST
kLock = ".pi0scan.lock"
kJobs = scandir.JOBS_FOLDER
kSlurm = "slurm"
kSummaryTsv = "scan.tsv"
kSummaryText = "summary.txt"
kPlotScript = "plot.gp"
kPlotImage = "dsdteta.png"
# What a scan directory may hold that pi0scan made; --fresh removes these.
kScanEntries = (kJobs, kSlurm, kManifest, kSummaryTsv, kSummaryText, kPlotScript, kPlotImage)

# While jobs finish, the manifest is saved at most this often (seconds).
kSaveInterval = 0.5


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


@dataclasses.dataclass(frozen=True)
class SummaryFigures:
    total_sigma_ub: float
    events: int
    bins_done: int
    bins: int


class ExportStatus(enum.Enum):
    SUBMITTED = "submitted"  # handed to Slurm: the collecting step and the export tasks
    DONE = "done"  # every file written
    FAILED = "failed"  # pi0hepmc failed, or did not run because a job failed
    INTERRUPTED = "interrupted"  # stopped with pi0scan


@dataclasses.dataclass
class ExportRecord:
    """The last export of the scan's sample: where to, in how many parts, and how it ended."""

    file: str  # absolute, as --export named it
    parts: Optional[int]  # --export-parts; None: one file
    status: ExportStatus
    pi0hepmc: str  # its --version line
    finished: Optional[str] = None  # when it ended, ISO 8601 in UTC
    diagnostic: Optional[str] = None  # why it failed
    slurm: Optional[dict[str, str]] = None  # the collecting step's and the export's job ids

    def choice(self) -> ExportChoice:
        return ExportChoice(self.file, self.parts)

    def to_json(self) -> dict[str, Any]:
        record: dict[str, Any] = {"file": self.file, "parts": self.parts,
                                  "status": self.status.value, "pi0hepmc": self.pi0hepmc}
        for key, value in (("finished", self.finished), ("diagnostic", self.diagnostic),
                           ("slurm", self.slurm)):
            if value is not None:
                record[key] = value
        return record


def _export_from_json(raw: dict[str, Any]) -> ExportRecord:
    """The export's record of a validated manifest."""
    return ExportRecord(file=raw["file"], parts=raw["parts"], status=ExportStatus(raw["status"]),
                        pi0hepmc=raw["pi0hepmc"], finished=raw.get("finished"),
                        diagnostic=raw.get("diagnostic"), slurm=raw.get("slurm"))


@dataclasses.dataclass
class Manifest:
    created: str
    definition: ScanDefinition
    jobs: dict[str, JobRecord]
    updated: Optional[str] = None
    summary: Optional[SummaryFigures] = None
    left_out: list[LeftOut] = dataclasses.field(default_factory=list)
    export: Optional[ExportRecord] = None
    # The format it is written in: the current one, or the earlier one it was begun in.
    format: int = scandir.FORMAT

    def to_json(self) -> dict[str, Any]:
        manifest: dict[str, Any] = {
            "tool": scandir.TOOL,
            "format": self.format,
            "created": self.created,
            "definition": self.definition.to_json(self.format),
        }
        if self.updated is not None:
            manifest["updated"] = self.updated
        if self.summary is not None:
            manifest["summary"] = dataclasses.asdict(self.summary)
        manifest["left_out"] = [b.to_json(self.format) for b in self.left_out]
        if self.export is not None:
            manifest["export"] = self.export.to_json()
        manifest["jobs"] = {name: record.to_json(self.format)
                            for name, record in self.jobs.items()}
        return manifest


def manifest_text(manifest: Manifest) -> str:
    """The manifest as JSON with one line per entry and per job: readable, and quick to write."""

    def dump(value: Any) -> str:
        return json.dumps(value, ensure_ascii=False)

    entries = manifest.to_json()
    lines = [f" {dump(key)}: {dump(value)}" for key, value in entries.items() if key != "jobs"]
    jobs = ",\n".join(f"  {dump(name)}: {dump(record)}"
                      for name, record in entries["jobs"].items())
    lines.append(f' "jobs": {{\n{jobs}\n }}' if jobs else ' "jobs": {}')
    return "{\n" + ",\n".join(lines) + "\n}\n"


class ManifestError(ValueError):
    """A manifest that pi0scan cannot use; the message says why."""


class ForeignManifest(ManifestError):
    """A manifest of another tool, or of another format of pi0scan's."""


def parse_manifest(text: str) -> Manifest:
    """The manifest in TEXT; raises ManifestError naming what is wrong (the key, for a manifest
    that does not fit the scan directory's description, pi0facts.scandir)."""
    try:
        raw = json.loads(text)
    except ValueError as e:
        raise ManifestError(f"is not JSON ({e})") from None
    except RecursionError:
        raise ManifestError("is not JSON: it is nested deeper than any manifest") from None
    if isinstance(raw, dict) and raw.get("tool") == scandir.TOOL \
            and raw.get("format") == kEarlierFormat:
        raise ForeignManifest(
            f"is a scan of an earlier pi0scan (manifest format {kEarlierFormat}), which this "
            f"pi0scan (format {scandir.FORMAT}) does not take up: scan again in a new directory, "
            "or finish this one with the pi0scan that began it")
    why = scandir.foreign(raw)
    if why is not None:
        raise ForeignManifest(why)
    try:
        scandir.validate(raw)
        scandir.check_manifest(raw)
    except scandir.ManifestError as e:
        raise ManifestError(str(e)) from None
    format = raw["format"]
    raw = scandir.current(raw)
    summary = raw.get("summary")
    export = raw.get("export")
    return Manifest(
        created=raw["created"],
        definition=definition_from_json(raw["definition"]),
        jobs={name: record_from_json(entry) for name, entry in raw["jobs"].items()},
        updated=raw.get("updated"),
        summary=None if summary is None else SummaryFigures(**summary),
        left_out=[left_out_from_json(entry) for entry in raw["left_out"]],
        export=None if export is None else _export_from_json(export),
        format=format,
    )


class ScanDirectory:
    """The scan directory: its lock, its manifest and the jobs' folders."""

    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        self._lock_fd: Optional[int] = None
        self._manifest: Optional[Manifest] = None
        self._last_save = 0.0

    def file(self, *names: str) -> str:
        return os.path.join(self.path, *names)

    def job_dir(self, name: str) -> str:
        return self.file(kJobs, name)

    @property
    def manifest(self) -> Manifest:
        """The manifest of the scan opened here."""
        if self._manifest is None:
            raise ScanError(f"{self.path} is used before its scan was opened")
        return self._manifest

    def read_manifest(self) -> Optional[Manifest]:
        """The manifest found here; None when there is none. Refuses one that cannot be used."""
        path = self.file(kManifest)
        if not os.path.lexists(path):
            return None
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, ValueError) as e:
            raise Refused(f"{path} cannot be read ({e}); "
                          "remove it by hand if the folder is to be used again") from None
        try:
            return parse_manifest(text)
        except ForeignManifest as e:
            raise Refused(f"{path} {e}") from None
        except ManifestError as e:
            raise Refused(f"{path} cannot be read ({e}); "
                          "remove it by hand if the folder is to be used again") from None

    def to_resume(self) -> Manifest:
        """The manifest of the scan that --resume runs again."""
        manifest = self.read_manifest() if os.path.isdir(self.path) else None
        if manifest is None:
            raise Refused(f"{self.path} holds no scan to resume")
        return manifest

    def open(self, definition: ScanDefinition, fresh: bool, resume: bool,
             before_removal: Callable[[Manifest], None]) -> Manifest:
        """Adopts the directory for DEFINITION: new, the same scan, or (FRESH) one started over.

        BEFORE_REMOVAL sees an earlier scan's manifest before --fresh removes
        that scan; it refuses when the earlier scan's jobs still run.
        """
        if os.path.lexists(self.path) and (os.path.islink(self.path)
                                           or not os.path.isdir(self.path)):
            raise Refused(f"{self.path} is not a directory")
        manifest = self.read_manifest() if os.path.isdir(self.path) else None
        if manifest is None and os.path.isdir(self.path):
            try:
                others = [e for e in os.listdir(self.path) if e != kLock]
            except OSError as e:
                raise Refused(f"cannot read {self.path}: {os_error_text(e)}") from None
            if others:
                raise Refused(
                    f"{self.path} is not empty and holds no scan; choose a new or empty directory "
                    "(pi0scan never removes what it did not make)"
                )
        if resume and manifest is None:
            raise Refused(f"{self.path} holds no scan to resume")
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as e:
            raise Refused(f"cannot make the scan directory {self.path}: {os_error_text(e)}") \
                from None
        self._lock()
        manifest = self.read_manifest()  # again, now that no other pi0scan can change it
        if manifest is not None and manifest.definition != definition and not fresh:
            difference = describe_difference(manifest.definition.to_json(scandir.FORMAT),
                                             definition.to_json(scandir.FORMAT))
            raise Refused(
                f"{self.path} holds a different scan: {difference}. "
                "Use another directory, or --fresh to remove its jobs and start afresh"
            )
        if manifest is not None and fresh:
            before_removal(manifest)
            self._remove_scan()
            manifest = None
        if manifest is None:
            manifest = Manifest(created=now(), definition=definition, jobs={})
        if not definition.fits_format(manifest.format):
            raise ScanError(f"{self.path}: the scan of manifest format {manifest.format} cannot "
                            "hold this definition")
        self._manifest = manifest
        return manifest

    def _lock(self, patience: float = 0.0) -> None:
        """Takes the scan directory's lock, waiting up to PATIENCE seconds for it."""
        try:
            self._lock_fd = os.open(self.file(kLock), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW,
                                    0o644)
        except OSError as e:
            raise Refused(f"cannot write in {self.path}: {os_error_text(e)}; "
                          "a scan directory must be writable") from None
        deadline = time.monotonic() + patience
        while True:
            try:
                fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(self._lock_fd)
                    self._lock_fd = None
                    raise Refused(f"another pi0scan is working on {self.path}") from None
            time.sleep(0.2)

    def take_back(self, patience: float) -> Manifest:
        """The lock again after close(), and the manifest as another pi0scan left it.

        The Slurm backend lets the lock go while the cluster's collecting step
        records the jobs; it takes it back when that step has ended (or,
        interrupted, once the step was cancelled), waiting up to PATIENCE
        seconds for it.
        """
        self._lock(patience)
        manifest = self.read_manifest()
        if manifest is None:
            raise ScanError(f"{self.file(kManifest)} is gone")
        self._manifest = manifest
        return manifest

    def take_over(self, patience: float) -> Manifest:
        """The lock and the manifest of an existing scan, for the cluster's collecting step."""
        if not os.path.isdir(self.path):
            raise Refused(f"{self.path} holds no scan")
        return self.take_back(patience)

    def close(self) -> None:
        """Lets another pi0scan work here (the lock ends with the process anyway)."""
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def _remove_scan(self) -> None:
        """Removes what an earlier scan made here, and nothing else."""
        note(f"--fresh: removing the jobs and results of the earlier scan in {self.path}")
        for entry in kScanEntries:
            path = self.file(entry)
            try:
                if os.path.islink(path) or os.path.isfile(path):
                    os.unlink(path)
                elif os.path.isdir(path):
                    # rmtree removes links inside without following them.
                    shutil.rmtree(path)
            except OSError as e:
                raise ScanError(f"--fresh: cannot remove {e.filename or path}: "
                                f"{os_error_text(e)}") from None

    def save(self, durable: bool = False) -> None:
        manifest = self.manifest
        manifest.updated = now()
        self._last_save = time.monotonic()
        write_atomically(self.file(kManifest), manifest_text(manifest), durable)

    def save_now_and_then(self) -> None:
        """Saves while jobs finish, now and then.

        A re-run after a crash runs again what was not saved.
        """
        if time.monotonic() - self._last_save >= kSaveInterval:
            self.save()
