"""The angle bins of a scan: the model's bins (pi0facts) with the names a scan gives them.

Which bin an angle falls into, and each bin's centre and width, are the
generator's own rules, read through pi0facts; here they get the text a card
holds and the names of the jobs' folders.
"""

from __future__ import annotations

import dataclasses

import pi0facts
from pi0facts import FACTS, Pair


@dataclasses.dataclass(frozen=True)
class AngleBin(pi0facts.AngleBin):
    """An angle bin of the model (its number, centre TETA_C, half-width DTETA and slots) with
    the names a scan gives it."""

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
    return float(FACTS.constants["filled_slots"]) * float(FACTS.constants["slot_width"])


def _of_model(b: pi0facts.AngleBin) -> AngleBin:
    return AngleBin(**dataclasses.asdict(b))


def angle_bin(teta: float, pair: Pair) -> AngleBin:
    """The angle bin of TETA on the pair's grid, the one pi0gen runs at; TETA must lie in the
    tables (0 up to angle_limit())."""
    found = pi0facts.angle_bin(pair, teta)
    if found is None:
        raise ValueError(f"the angle {teta} lies outside the tables")
    return _of_model(found)


def all_bins(pair: Pair) -> list[AngleBin]:
    """Every angle bin of the pair, in order."""
    return [_of_model(b) for b in pair.angle_bin_table]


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
