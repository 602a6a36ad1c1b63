"""The scan's definition: what the manifest records to know the scan again.

Two invocations run the same scan when their definitions are equal; a
different definition in a scan directory is refused (or, with --fresh,
replaces the earlier scan). --resume takes the definition from here.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Any, Optional

from .randomness import JobRandom, RandomChoice, choice_from_json, job_random_from_json


# How a shared total is split over the scan's cells.
kMultinomial = "multinomial"  # one multinomial draw: an unweighted sample (the default)
kProportional = "proportional"  # in proportion, rounded, raised to a minimum: weighted


@dataclasses.dataclass(frozen=True)
class Events:
    """NEVENT of every bin, or a total shared among the cells (the bins of every process).

    A shared total is SPLIT by one multinomial draw from the scan's seed, or
    in proportion to the cells' cross-sections, every cell getting at least
    MIN_PER_BIN events; a bin of more than MAX_PER_JOB events is cut into
    parts (None: never).
    """

    count: int
    shared: bool
    min_per_bin: Optional[int] = None
    max_per_job: Optional[int] = None
    split: Optional[str] = None  # kMultinomial or kProportional for a shared total

    def to_json(self, format: int) -> dict[str, Any]:
        value: dict[str, Any] = {"total" if self.shared else "per_job": self.count}
        if self.shared and format > 2:
            value["split"] = self.split
        if self.min_per_bin is not None:
            value["min_per_bin"] = self.min_per_bin
        if self.max_per_job is not None:
            value["max_per_job"] = self.max_per_job
        return value


@dataclasses.dataclass(frozen=True)
class Tables:
    folder: str  # the real path of the tables' folder
    copied: bool  # copied into each job; otherwise linked
    sha256: dict[str, str]  # by table file name, of every process's tables

    def to_json(self) -> dict[str, Any]:
        return {"folder": self.folder, "mode": "copy" if self.copied else "link",
                "sha256": dict(self.sha256)}


@dataclasses.dataclass(frozen=True)
class ProcessDefinition:
    """A process of the scan with its XMIN and DX as on its cards."""

    process: int  # IPROC
    xmin: str
    dx: str

    def to_json(self) -> dict[str, Any]:
        return {"process": self.process, "xmin": self.xmin, "dx": self.dx}


@dataclasses.dataclass(frozen=True)
class DefinedJob:
    name: str
    process: int  # IPROC
    theta: str  # the bin centre as the card holds it
    nevent: int  # NEVENT of the card: the events of the whole bin
    random: JobRandom

    def to_json(self, format: int) -> dict[str, Any]:
        job: dict[str, Any] = {"name": self.name}
        if format > 2:
            job["process"] = self.process
        job.update(theta=self.theta, nevent=self.nevent, random=self.random.to_json())
        return job


@dataclasses.dataclass(frozen=True)
class EmptyCell:
    """A cell of the multinomial draw that got no event: no job, its cross-section kept."""

    process: int  # IPROC
    theta: str  # the bin centre as a card holds it
    sigma: str  # dsigma/dtheta of the bin, microbarn per radian, as a decimal that reads back

    def to_json(self) -> dict[str, Any]:
        return {"process": self.process, "theta": self.theta, "sigma": self.sigma}


@dataclasses.dataclass(frozen=True)
class ScanDefinition:
    target: int  # ITARGET
    processes: tuple[ProcessDefinition, ...]  # by IPROC
    tables: Tables
    events: Events
    random: RandomChoice
    jobs: tuple[DefinedJob, ...]
    empty: tuple[EmptyCell, ...] = ()

    def to_json(self, format: int) -> dict[str, Any]:
        """The definition as a manifest of FORMAT holds it (format 2: one process)."""
        if format == 2:
            process = self.processes[0]
            return {
                "process": process.process,
                "target": self.target,
                "tables": self.tables.to_json(),
                "xmin": process.xmin,
                "dx": process.dx,
                "events": self.events.to_json(format),
                "random": self.random.to_json(),
                "jobs": [j.to_json(format) for j in self.jobs],
            }
        return {
            "target": self.target,
            "processes": [p.to_json() for p in self.processes],
            "tables": self.tables.to_json(),
            "events": self.events.to_json(format),
            "random": self.random.to_json(),
            "jobs": [j.to_json(format) for j in self.jobs],
            "empty": [c.to_json() for c in self.empty],
        }

    def fits_format(self, format: int) -> bool:
        """Whether a manifest of FORMAT can hold this definition (format 2: one process,
        no multinomial draw)."""
        return format != 2 or (len(self.processes) == 1 and not self.empty
                               and self.events.split in (None, kProportional))


def definition_from_json(raw: dict[str, Any]) -> ScanDefinition:
    """The definition of a manifest that fits the scan directory's description, in the shape
    of the current format (pi0facts.scandir.current)."""
    events = raw["events"]
    shared = "total" in events
    tables = raw["tables"]
    return ScanDefinition(
        target=raw["target"],
        processes=tuple(ProcessDefinition(p["process"], p["xmin"], p["dx"])
                        for p in raw["processes"]),
        tables=Tables(tables["folder"], tables["mode"] == "copy", dict(tables["sha256"])),
        events=Events(events["total" if shared else "per_job"], shared,
                      events.get("min_per_bin"), events.get("max_per_job"),
                      events.get("split") if shared else None),
        random=choice_from_json(raw["random"]),
        jobs=tuple(DefinedJob(j["name"], j["process"], j["theta"], j["nevent"],
                              job_random_from_json(j["random"]))
                   for j in raw["jobs"]),
        empty=tuple(EmptyCell(c["process"], c["theta"], c["sigma"]) for c in raw["empty"]),
    )


def describe_difference(old: dict[str, Any], new: dict[str, Any]) -> str:
    """What differs between two definitions (as JSON), for the refusal of a different scan."""
    parts = []
    for key in new:
        if old.get(key) != new[key]:
            if key == "jobs":
                old_jobs = {_job_key(j) for j in old.get(key) or [] if isinstance(j, dict)}
                new_jobs = {_job_key(j) for j in new[key]}
                gone = sorted(str(j[0]) for j in old_jobs - new_jobs)
                added = sorted(str(j[0]) for j in new_jobs - old_jobs)
                parts.append(
                    f"jobs (before: {', '.join(gone) or '-'}; now: {', '.join(added) or '-'})"
                )
            else:
                parts.append(f"{key} ({json.dumps(old.get(key))} before, "
                             f"{json.dumps(new[key])} now)")
    return "; ".join(parts) or "format"


def _job_key(job: dict[str, Any]) -> tuple[Optional[Any], ...]:
    return (job.get("name"), job.get("process"), job.get("nevent"), json.dumps(job.get("random")))
