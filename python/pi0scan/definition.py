"""The scan's definition: what the manifest records to know the scan again.

Two invocations run the same scan when their definitions are equal; a
different definition in a scan directory is refused (or, with --fresh,
replaces the earlier scan). --resume takes the definition from here.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Any, Optional

from pi0facts.scanlayout import KEYS
from .randomness import (JobRandom, RandomChoice, RandomError, choice_from_json,
                         job_random_from_json)


class DefinitionError(ValueError):
    """A definition in a manifest that is not laid out as pi0scan writes it."""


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
        return {KEYS.name: self.name, KEYS.theta: self.theta, "nevent": self.nevent,
                KEYS.random: self.random.to_json()}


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
            KEYS.process: self.process,
            KEYS.target: self.target,
            "tables": self.tables.to_json(),
            KEYS.xmin: self.xmin,
            KEYS.dx: self.dx,
            "events": self.events.to_json(),
            KEYS.random: self.random.to_json(),
            KEYS.jobs: [j.to_json() for j in self.jobs],
        }


def _field(raw: dict[str, Any], key: str, kind: type) -> Any:
    """RAW[KEY], which must be of KIND (an int is never a bool here)."""
    if key not in raw:
        raise DefinitionError(f"no '{key}'")
    value = raw[key]
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise DefinitionError(f"'{key}' is not a {kind.__name__}")
    return value


def _optional(raw: dict[str, Any], key: str) -> Optional[int]:
    return _field(raw, key, int) if key in raw else None


def _object(value: Any, what: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise DefinitionError(f"{what} is not an object")
    return value


def _events(raw: dict[str, Any]) -> Events:
    events = _object(raw.get("events"), "'events'")
    for shared, key in ((True, "total"), (False, "per_job")):
        if key in events and not set(events) - {key, "min_per_bin", "max_per_job"}:
            return Events(_field(events, key, int), shared, _optional(events, "min_per_bin"),
                          _optional(events, "max_per_job"))
    raise DefinitionError("'events' holds neither a total nor a count per job")


def definition_from_json(value: Any) -> ScanDefinition:
    """The definition of a manifest; raises DefinitionError naming what is wrong."""
    raw = _object(value, "the definition")
    tables = _object(raw.get("tables"), "'tables'")
    mode = _field(tables, "mode", str)
    if mode not in ("copy", "link"):
        raise DefinitionError(f"tables mode '{mode}' is neither copy nor link")
    sums = _object(tables.get("sha256"), "'sha256'")
    if not all(isinstance(v, str) for v in sums.values()):
        raise DefinitionError("a table checksum is not a string")
    jobs = _field(raw, KEYS.jobs, list)
    try:
        random = choice_from_json(raw.get(KEYS.random))
        defined = tuple(
            DefinedJob(_field(j, KEYS.name, str), _field(j, KEYS.theta, str),
                       _field(j, "nevent", int), job_random_from_json(j.get(KEYS.random)))
            for j in (_object(item, "a job") for item in jobs)
        )
    except RandomError as e:
        raise DefinitionError(str(e)) from None
    return ScanDefinition(
        process=_field(raw, KEYS.process, int),
        target=_field(raw, KEYS.target, int),
        tables=Tables(_field(tables, "folder", str), mode == "copy", dict(sums)),
        xmin=_field(raw, KEYS.xmin, str),
        dx=_field(raw, KEYS.dx, str),
        events=_events(raw),
        random=random,
        jobs=defined,
    )


def describe_difference(old: dict[str, Any], new: dict[str, Any]) -> str:
    """What differs between two definitions (as JSON), for the refusal of a different scan."""
    parts = []
    for key in new:
        if old.get(key) != new[key]:
            if key == KEYS.jobs:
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
    return (job.get(KEYS.name), job.get("nevent"), json.dumps(job.get(KEYS.random)))
