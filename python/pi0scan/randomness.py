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

from pi0facts.scanlayout import KEYS, LAYOUT

kDefaultSeed = 1
kLastSeed = 2**64 - 1


class RandomError(ValueError):
    """A random choice or a job's share of it in a manifest, not laid out as pi0scan writes it."""


@dataclasses.dataclass(frozen=True)
class CounterChoice:
    """The counter-based generator under one seed."""

    seed: int

    def to_json(self) -> dict[str, Any]:
        return {KEYS.generator: LAYOUT.counter, KEYS.seed: self.seed}


@dataclasses.dataclass(frozen=True)
class LegacyChoice:
    """The legacy sequence: the jobs on streams first, first + step, ..."""

    first_stream: int
    stream_step: int

    def to_json(self) -> dict[str, Any]:
        return {KEYS.generator: LAYOUT.legacy, KEYS.first_stream: self.first_stream,
                KEYS.stream_step: self.stream_step}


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
        return {KEYS.seed: self.seed, KEYS.job_key: self.job, KEYS.first: self.first,
                KEYS.count: self.count}


@dataclasses.dataclass(frozen=True)
class StreamKey:
    """A job of the legacy sequence: its stream."""

    stream: int

    def pi0gen_arguments(self, nevent: int) -> list[str]:
        return ["--stream", str(self.stream)]

    def to_json(self) -> dict[str, Any]:
        return {KEYS.stream: self.stream}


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


# ---------------------------------------------------------------- from JSON


def _whole(raw: dict[str, Any], key: str, low: int, high: int) -> int:
    value = raw.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise RandomError(f"'{key}' is not a whole number from {low} to {high}")
    return value


def _object(raw: Any, what: str) -> dict[str, Any]:
    if not isinstance(raw, dict):
        raise RandomError(f"{what} is not an object")
    return raw


def choice_from_json(raw: Any) -> RandomChoice:
    """The scan's random choice as a manifest's definition records it."""
    choice = _object(raw, f"'{KEYS.random}'")
    generator = choice.get(KEYS.generator)
    if generator == LAYOUT.counter and len(choice) == 2:
        return CounterChoice(_whole(choice, KEYS.seed, 0, kLastSeed))
    if generator == LAYOUT.legacy and len(choice) == 3:
        return LegacyChoice(_whole(choice, KEYS.first_stream, 0, 2**31),
                            _whole(choice, KEYS.stream_step, 1, 2**31))
    raise RandomError(f"'{KEYS.random}' names no generator as pi0scan records it")


def job_random_from_json(raw: Any) -> JobRandom:
    """A job's share of the random numbers as its record holds it."""
    share = _object(raw, f"'{KEYS.random}'")
    if set(share) == {KEYS.stream}:
        return StreamKey(_whole(share, KEYS.stream, 0, 2**31))
    if set(share) == {KEYS.seed, KEYS.job_key, KEYS.first, KEYS.count}:
        return CounterKey(_whole(share, KEYS.seed, 0, kLastSeed),
                          _whole(share, KEYS.job_key, 0, kLastSeed),
                          _whole(share, KEYS.first, 0, 2**31), _whole(share, KEYS.count, 0, 2**31))
    raise RandomError(f"'{KEYS.random}' holds neither a stream nor a seed, key and range")
