"""Numbers from the command line, and numbers as the run card and the messages write them."""

from __future__ import annotations

import math
import re

from .errors import Refused

_REAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_INTEGER = re.compile(r"[+-]?\d+")


def parse_real(text: str, what: str) -> float:
    """A finite real in plain decimal or exponent form; WHAT names the option in the refusal."""
    text = text.strip()
    if not _REAL.fullmatch(text):
        raise Refused(f"{what}: '{text}' is not a number")
    value = float(text)
    mantissa = text.lower().split("e")[0]
    if not math.isfinite(value) or (value == 0 and mantissa.strip("+-0.")):
        # Beyond the largest double, or below the smallest: not the number given.
        raise Refused(f"{what}: '{text}' is out of range")
    return value


def parse_integer(text: str, what: str, low: int, high: int) -> int:
    """A whole number from LOW to HIGH."""
    text = text.strip()
    if not _INTEGER.fullmatch(text):
        raise Refused(f"{what}: '{text}' is not a whole number")
    digits = len(text.lstrip("+-").lstrip("0"))
    if digits > max(len(str(abs(low))), len(str(abs(high)))):
        # Longer than either bound: out of range, and too long for Python to convert.
        raise Refused(f"{what}: a number of {digits} digits is outside {low} to {high}")
    value = int(text)
    if not low <= value <= high:
        raise Refused(f"{what}: {value} is outside {low} to {high}")
    return value


def card_number(value: float) -> str:
    """A real for the run card: the shortest text that reads back as the same double."""
    return repr(float(value))


def short_exponent(value: float) -> str:
    """Two significant digits in exponent form as a reader writes it: 1.2e-4, not 1.2e-04."""
    mantissa, exponent = f"{value:.1e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def plural(count: int, word: str) -> str:
    return f"{count} {word}" + ("" if count == 1 else "s")
