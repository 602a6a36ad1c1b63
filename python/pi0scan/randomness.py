"""Where the random numbers of a scan come from: the scan's choice, and each job's share of it.

Two generators, chosen per scan:

- the counter-based generator (the default): pi0gen --seed S --job J
  [--events FIRST:COUNT]. The draws of event i of a job depend only on the
  seed, the job key and i. pi0scan gives every angle bin the key
  IPROC * 2^40 + ITARGET * 2^32 + b (b the bin's number on its pair's grid),
  so two scans under one seed share no draws unless they repeat a bin of the
  same pair; a bin cut into parts keeps its key, each part runs its own
  range of events, and the parts together are the events of one run of the
  whole bin.
- the legacy sequence: pi0gen --stream K, the k-th job (from 0) on stream
  first + k * step.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Union


kDefaultSeed = 1
kLastSeed = 2**64 - 1


@dataclasses.dataclass(frozen=True)
class CounterChoice:
    """The counter-based generator under one seed."""

    seed: int

    def to_json(self) -> dict[str, Any]:
        return {"generator": "counter", "seed": self.seed}


@dataclasses.dataclass(frozen=True)
class LegacyChoice:
    """The legacy sequence: the jobs on streams first, first + step, ..."""

    first_stream: int
    stream_step: int

    def to_json(self) -> dict[str, Any]:
        return {"generator": "legacy", "first_stream": self.first_stream,
                "stream_step": self.stream_step}


RandomChoice = Union[CounterChoice, LegacyChoice]


@dataclasses.dataclass(frozen=True)
class CounterKey:
    """A job of the counter-based generator: its seed, its key and its range of events."""

    seed: int
    job: int
    first: int
    count: int

    def pi0gen_arguments(self, nevent: int) -> list[str]:
        """pi0gen's options for this job of a card with NEVENT events."""
        arguments = ["--seed", str(self.seed), "--job", str(self.job)]
        if (self.first, self.count) != (0, nevent):
            arguments += ["--events", f"{self.first}:{self.count}"]
        return arguments

    def to_json(self) -> dict[str, Any]:
        return {"seed": self.seed, "job": self.job, "first": self.first,
                "count": self.count}


@dataclasses.dataclass(frozen=True)
class StreamKey:
    """A job of the legacy sequence: its stream."""

    stream: int

    def pi0gen_arguments(self, nevent: int) -> list[str]:
        return ["--stream", str(self.stream)]

    def to_json(self) -> dict[str, Any]:
        return {"stream": self.stream}


JobRandom = Union[CounterKey, StreamKey]


def part_ranges(nevent: int, most: int) -> list[tuple[int, int]]:
    """(first, count) of the parts of a bin of NEVENT events, none holding more than MOST.

    As few parts as MOST allows, as even as whole events allow: part k (from
    0) of n starts at floor(k * NEVENT / n). Sizes differ by one at most and
    none is empty.
    """
    parts = max(1, -(-nevent // most))
    starts = [k * nevent // parts for k in range(parts + 1)]
    return [(starts[k], starts[k + 1] - starts[k]) for k in range(parts)]


# ---------------------------------------------------------------- from a validated manifest


def choice_from_json(raw: dict[str, Any]) -> RandomChoice:
    """The scan's random choice as a manifest's definition records it."""
    if raw["generator"] == "counter":
        return CounterChoice(raw["seed"])
    return LegacyChoice(raw["first_stream"], raw["stream_step"])


def job_random_from_json(raw: dict[str, Any]) -> JobRandom:
    """A job's share of the random numbers as its record holds it."""
    if "stream" in raw:
        return StreamKey(raw["stream"])
    return CounterKey(raw["seed"], raw["job"], raw["first"], raw["count"])
