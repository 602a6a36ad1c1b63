"""The angle bins of a pair, computed from an angle as pi0gen computes them.

The grid's angle slots and the pairs' bins come from pi0facts: a slot is
slot_width wide, the fine grid's bins are the slots themselves, a coarse bin
spans slots_per_coarse_bin slots, and only the first filled_slots slots hold
table values.
"""

from __future__ import annotations

import dataclasses

from pi0facts import FACTS, Pair

_kSlotWidth = float(FACTS.constants["slot_width"])
_kSlotsPerCoarseBin = float(FACTS.constants["slots_per_coarse_bin"])


@dataclasses.dataclass(frozen=True)
class AngleBin:
    number: int  # from 1 up to the pair's angle_bins
    centre: float  # TETA_C, degrees
    half_width: float  # DTETA, degrees

    @property
    def low(self) -> float:
        return self.centre - self.half_width

    @property
    def high(self) -> float:
        return self.centre + self.half_width

    @property
    def text(self) -> str:
        """The centre as written on a card and in names: two decimals give the same bin."""
        return f"{self.centre:.2f}"

    @property
    def job_name(self) -> str:
        return bin_job_name(self.text)

    def describe(self) -> str:
        return f"{self.low:.1f} to {self.high:.1f} deg"


def bin_job_name(centre: str) -> str:
    """The name of the job folder of the bin whose centre a card writes as CENTRE."""
    return f"theta-{centre}"


def part_job_name(bin_name: str, part: int, parts: int) -> str:
    """The name of part PART (from 1) of PARTS of a bin's job BIN_NAME."""
    return f"{bin_name}-part-{part}-of-{parts}"


def angle_limit() -> float:
    """The angle from which up the tables hold nothing: the filled slots times their width."""
    return float(FACTS.constants["filled_slots"]) * _kSlotWidth


def angle_bin(teta: float, pair: Pair) -> AngleBin:
    """The angle bin of TETA on the pair's grid, in double precision as pi0gen does it.

    The slot is trunc(TETA / slot width) + 1 (a true division: its rounding
    decides the bin of an angle on a bin edge); the coarse bin is
    trunc((slot - 1) / slots per coarse bin). Python's float is an IEEE
    double and int() truncates toward zero. The half width is exact: half
    of a bin width is the double nearest to the half.
    """
    slot = int(teta / _kSlotWidth) + 1
    half = pair.bin_width / 2.0
    if pair.fine_angle_grid:
        return AngleBin(slot, float(slot - 1) * _kSlotWidth + half, half)
    k0 = int(float(slot - 1) / _kSlotsPerCoarseBin)
    return AngleBin(k0 + 1, float(k0) * pair.bin_width + half, half)


def all_bins(pair: Pair) -> list[AngleBin]:
    """Every angle bin of the pair, in order."""
    return [angle_bin((n - 0.5) * pair.bin_width, pair) for n in range(1, pair.angle_bins + 1)]


def on_upper_edge(teta: float, b: AngleBin) -> bool:
    """Whether TETA is the upper edge of its bin: rounding put it below the edge.

    0.3 deg is such an angle: it lies in the bin from 0.2 to 0.3 deg.
    """
    return abs(teta - b.high) < 1e-9


def centre_keeps_its_bin(b: AngleBin, pair: Pair) -> bool:
    """Whether the centre as the card writes it (two decimals) lies in the bin again.

    The job's card holds that text, so pi0gen must find the same bin from it.
    """
    return angle_bin(float(b.text), pair) == b
