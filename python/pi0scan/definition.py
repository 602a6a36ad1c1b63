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


@dataclasses.dataclass(frozen=True)
class Events:
    """NEVENT of every bin, or a total shared among the bins by their cross-sections.

    A shared total gives every bin at least MIN_PER_BIN events; a bin of more
    than MAX_PER_JOB events is cut into parts (None: never).
    """

    count: int
    shared: bool
    min_per_bin: Optional[int] = None
    max_per_job: Optional[int] = None

    def to_json(self) -> dict[str, int]:
        value = {"total" if self.shared else "per_job": self.count}
        if self.min_per_bin is not None:
            value["min_per_bin"] = self.min_per_bin
        if self.max_per_job is not None:
            value["max_per_job"] = self.max_per_job
        return value


@dataclasses.dataclass(frozen=True)
class Tables:
    folder: str  # the real path of the tables' folder
    copied: bool  # copied into each job; otherwise linked
    sha256: dict[str, str]  # by table file name

    def to_json(self) -> dict[str, Any]:
        return {"folder": self.folder, "mode": "copy" if self.copied else "link",
                "sha256": dict(self.sha256)}


@dataclasses.dataclass(frozen=True)
class DefinedJob:
    name: str
    theta: str  # the bin centre as the card holds it
    nevent: int  # NEVENT of the card: the events of the whole bin
    random: JobRandom

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "theta": self.theta, "nevent": self.nevent,
                "random": self.random.to_json()}


@dataclasses.dataclass(frozen=True)
class ScanDefinition:
    process: int  # IPROC
    target: int  # ITARGET
    tables: Tables
    xmin: str  # as on the card
    dx: str  # as on the card
    events: Events
    random: RandomChoice
    jobs: tuple[DefinedJob, ...]

    def to_json(self) -> dict[str, Any]:
        return {
            "process": self.process,
            "target": self.target,
            "tables": self.tables.to_json(),
            "xmin": self.xmin,
            "dx": self.dx,
            "events": self.events.to_json(),
            "random": self.random.to_json(),
            "jobs": [j.to_json() for j in self.jobs],
        }


def definition_from_json(raw: dict[str, Any]) -> ScanDefinition:
    """The definition of a manifest that fits the scan directory's description."""
    events = raw["events"]
    shared = "total" in events
    tables = raw["tables"]
    return ScanDefinition(
        process=raw["process"],
        target=raw["target"],
        tables=Tables(tables["folder"], tables["mode"] == "copy", dict(tables["sha256"])),
        xmin=raw["xmin"],
        dx=raw["dx"],
        events=Events(events["total" if shared else "per_job"], shared,
                      events.get("min_per_bin"), events.get("max_per_job")),
        random=choice_from_json(raw["random"]),
        jobs=tuple(DefinedJob(j["name"], j["theta"], j["nevent"], job_random_from_json(j["random"]))
                   for j in raw["jobs"]),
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
    return (job.get("name"), job.get("nevent"), json.dumps(job.get("random")))
