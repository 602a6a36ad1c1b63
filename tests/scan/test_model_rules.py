#!/usr/bin/env python3
"""The model's rules in both languages over one table of cases: the slot and the angle bin of an
angle, the energy bin of an elasticity, the cross-section of an angle bin.

    test_model_rules.py [--list | unittest arguments]

Environment: MODEL_RULES, the program that evaluates the cases with the
generator's own C++ functions (tests/model_rules.cpp). Each row of
tests/model_rules.tsv is a test: the C++ results and pi0facts' must be the
same to the last bit, and both the values worked out by hand.
"""

from __future__ import annotations

import functools
import os
import subprocess
import unittest
from typing import Any

import scan_testing
from scan_testing import cases, expand_cases

import pi0facts
from pi0facts import FACTS

kCases = os.path.join(scan_testing.kSource, "tests", "model_rules.tsv")
kModelRules = os.environ.get("MODEL_RULES", "")


def table() -> dict[str, tuple[Any, ...]]:
    """The rows of the table by their names: (rule, inputs, expected), as texts."""
    rows: dict[str, tuple[Any, ...]] = {}
    with open(kCases, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                rule, name, inputs, expected = line.rstrip("\n").split("\t")
                rows[f"{rule}_{name}"] = (rule, name, inputs.split(), expected.split())
    return rows


@functools.lru_cache(maxsize=None)
def cpp_results() -> dict[tuple[str, str], str]:
    """What the generator's functions give for every case, by (rule, case)."""
    done = subprocess.run([kModelRules, kCases], capture_output=True, text=True, timeout=60,
                          check=True)
    results = {}
    for line in done.stdout.splitlines():
        rule, name, found = line.split("\t")
        results[(rule, name)] = found
    return results


def python_results(rule: str, inputs: list[str]) -> str:
    """The same case through pi0facts, written as the C++ program writes it."""
    if rule == "angle":
        iproc, itarget, teta = int(inputs[0]), int(inputs[1]), float(inputs[2])
        pair = FACTS.pair(iproc, itarget)
        assert pair is not None
        found = pi0facts.angle_bin(pair, teta)
        assert found is not None
        return f"{pi0facts.angle_slot(teta)} {found.centre!r} {found.half_width!r}"
    if rule == "energy":
        return str(pi0facts.energy_bin(float(inputs[0])))
    return repr(pi0facts.bin_cross_section(float(inputs[0]), float(inputs[1])))


@expand_cases
class ModelRules(unittest.TestCase):
    """Each case of tests/model_rules.tsv through the C++ rule and the Python one."""

    @cases(table())
    def case(self, rule: str, name: str, inputs: list[str], expected: list[str]) -> None:
        self.assertTrue(os.access(kModelRules, os.X_OK),
                        f"MODEL_RULES must name the model_rules program, not '{kModelRules}'")
        cpp = cpp_results()[(rule, name)]
        # The same doubles to the last bit (float() reads both spellings of a number exactly).
        self.assertEqual([float(v) for v in python_results(rule, inputs).split()],
                         [float(v) for v in cpp.split()])
        for found, hand in zip(cpp.split(), expected, strict=True):
            if "." in hand or "e" in hand:
                self.assertAlmostEqual(float(found), float(hand), delta=1e-15 * abs(float(hand)))
            else:
                self.assertEqual(found, hand)


if __name__ == "__main__":
    scan_testing.main()
