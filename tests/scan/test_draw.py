#!/usr/bin/env python3
"""The multinomial draw of a scan's events (pi0scan.draw), held to computations of its own.

    test_draw.py [--list | unittest arguments]

The uniform source against the published known answers of Philox4x32-10 and
the worked example of docs/random-numbers.md; inversion against the exact
quantiles of small binomials (fractions); BTRD and the multinomial draw
against their exact distributions by chi-square over many draws under fixed
seeds, from small cases enumerated exactly to a trillion events.
"""

from __future__ import annotations

import fractions
import itertools
import math
import unittest

import scan_testing
from scan_testing import cases, expand_cases

from pi0scan.draw import (Uniforms, binomial, kStirlingCorrection, multinomial, philox4x32,
                          stirling_correction)


def chi_square_limit(dof: int) -> float:
    """The chi-square exceeded with probability 0.001 (Wilson and Hilferty)."""
    z = 3.0902
    a = 2.0 / (9.0 * dof)
    return dof * (1.0 - a + z * math.sqrt(a)) ** 3


def binomial_pmf(n: int, p: float, k: int) -> float:
    """The binomial probability of K, through the log-gamma function."""
    if p in (0.0, 1.0):
        return float(k == (0 if p == 0.0 else n))
    log = (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
           + k * math.log(p) + (n - k) * math.log1p(-p))
    return math.exp(log)


def chi_square(observed: dict[int, int], expected: dict[int, float]) -> tuple[float, int]:
    """Chi-square and degrees of freedom, the classes of fewer than 5 expected merged in order."""
    keys = sorted(set(observed) | set(expected))
    pooled: list[tuple[float, float]] = []
    o = e = 0.0
    for key in keys:
        o += observed.get(key, 0)
        e += expected.get(key, 0.0)
        if e >= 5.0:
            pooled.append((o, e))
            o = e = 0.0
    if pooled and (o or e):
        last_o, last_e = pooled.pop()
        pooled.append((last_o + o, last_e + e))
    value = sum((o - e) ** 2 / e for o, e in pooled)
    return value, len(pooled) - 1


class FixedUniforms:
    """A uniform source that hands out given numbers, and counts them."""

    def __init__(self, values: list[float]) -> None:
        self.values = list(values)
        self.taken = 0

    def __call__(self) -> float:
        self.taken += 1
        return self.values.pop(0)


@expand_cases
class PhiloxBlocks(unittest.TestCase):
    """The uniform source's blocks are Philox4x32-10's."""

    @cases({
        # Random123's known-answer vectors (kat_vectors, philox4x32 10).
        "zeros": ((0, 0, 0, 0), (0, 0), (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
        "ones": ((0xFFFFFFFF,) * 4, (0xFFFFFFFF,) * 2,
                 (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
        "pi": ((0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344), (0xA4093822, 0x299F31D0),
               (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1)),
        # docs/random-numbers.md: seed 1, carbon bin 11, event 0, blocks 0 and 8.
        "worked_example_block_0": ((0, 0, 11, 257), (1, 0),
                                   (0x6F4CE4AF, 0x15D93FD1, 0x9D38D0BA, 0x67403878)),
        "worked_example_block_8": ((8, 0, 11, 257), (1, 0),
                                   (0xE9AEE1C3, 0x719F447E, 0x4427E96F, 0x813CDD11)),
    })
    def block(self, counter: tuple[int, ...], key: tuple[int, int],
              words: tuple[int, ...]) -> None:
        self.assertEqual(philox4x32(counter, key), words)

    def test_uniforms_are_the_blocks_words_in_order(self) -> None:
        uniform = Uniforms(2**40 + 3)
        got = [uniform() for _ in range(6)]
        key = (3, 2**8)
        expected = []
        for j in range(3):
            w = philox4x32((j, 0, 0, 0x6D756C74), key)
            for high, low in ((w[0], w[1]), (w[2], w[3])):
                expected.append((((high << 32 | low) >> 11) + 0.5) / 2**53)
        self.assertEqual(got, expected)
        self.assertEqual(uniform.taken, 6)
        self.assertTrue(all(0.0 < u < 1.0 for u in got))


class StirlingCorrection(unittest.TestCase):
    def test_table_and_series_against_the_log_gamma_function(self) -> None:
        for k in range(0, 40):
            exact = (math.lgamma(k + 1) - ((k + 0.5) * math.log(k + 1) - (k + 1)
                                           + 0.5 * math.log(2 * math.pi)))
            # The series stops before its term 1 / (1680 (k + 1)^7); the log-gamma function
            # and the sum are rounded to a few units of the last place of ln k!.
            rounding = 8 * 2.0**-52 * max(1.0, math.lgamma(k + 1))
            bound = rounding + (0.0 if k < 10 else 1.0 / (1680 * (k + 1) ** 7))
            self.assertAlmostEqual(stirling_correction(k), exact, delta=bound, msg=k)
        self.assertEqual(len(kStirlingCorrection), 10)


@expand_cases
class Inversion(unittest.TestCase):
    """Small binomials are the exact quantile of one uniform: the first k whose cumulative
    probability, computed in fractions, reaches u."""

    @cases({"n20_p03": (20, 0.3), "n7_p05": (7, 0.5), "n40_p005": (40, 0.05),
            "n3_p09": (3, 0.9), "n150_p003": (150, 0.03)})
    def exact_quantile(self, n: int, p: float) -> None:
        flipped = p > 0.5
        q = fractions.Fraction(1.0 - p if flipped else p)
        cumulative = []
        total = fractions.Fraction(0)
        for k in range(n + 1):
            total += math.comb(n, k) * q**k * (1 - q) ** (n - k)
            cumulative.append(total)
        for i in range(1, 2000):
            u = (i - 0.5) / 2000
            if any(abs(float(c) - u) < 1e-9 for c in cumulative):
                continue  # on a step: rounding may take either side
            exact = next(k for k, c in enumerate(cumulative) if c >= fractions.Fraction(u))
            source = FixedUniforms([u])
            got = binomial(n, p, source)
            self.assertEqual(source.taken, 1)
            self.assertEqual(got, n - exact if flipped else exact, msg=f"u = {u}")


@expand_cases
class Binomial(unittest.TestCase):
    """Draws under one seed follow the binomial distribution (chi-square at the 0.001 level),
    by inversion and by BTRD, around the mode and in the tails."""

    @cases({
        "inversion_small": (30, 0.2, 20000),
        "btrd_near_its_edge": (60, 0.2, 20000),
        "btrd_half": (1000, 0.5, 20000),
        "btrd_skewed": (100000, 0.001, 20000),
        "btrd_above_half": (500, 0.83, 20000),
        "btrd_large": (10**7, 0.3, 10000),
    })
    def distribution(self, n: int, p: float, draws: int) -> None:
        uniform = Uniforms(12345)
        observed: dict[int, int] = {}
        for _ in range(draws):
            k = binomial(n, p, uniform)
            self.assertTrue(0 <= k <= n)
            observed[k] = observed.get(k, 0) + 1
        spread = 8 * math.sqrt(n * p * (1 - p)) + 10
        low, high = max(0, int(n * p - spread)), min(n, int(n * p + spread))
        expected = {k: draws * binomial_pmf(n, p, k) for k in range(low, high + 1)}
        self.assertTrue(all(low <= k <= high for k in observed))
        value, dof = chi_square(observed, expected)
        self.assertLess(value, chi_square_limit(dof), f"chi-square {value} for {dof} dof")

    def test_a_trillion_events_mean_and_variance(self) -> None:
        n, p, draws = 10**12, 0.0173, 3000
        uniform = Uniforms(99)
        values = [binomial(n, p, uniform) for _ in range(draws)]
        mean = math.fsum(values) / draws
        variance = math.fsum((v - mean) ** 2 for v in values) / (draws - 1)
        sd = math.sqrt(n * p * (1 - p))
        self.assertLess(abs(mean - n * p) / (sd / math.sqrt(draws)), 4.0)
        # The sample variance of normal draws has a relative spread of sqrt(2 / draws).
        self.assertLess(abs(variance / sd**2 - 1.0), 4.0 * math.sqrt(2.0 / draws))

    def test_edges(self) -> None:
        uniform = Uniforms(1)
        self.assertEqual(binomial(0, 0.3, uniform), 0)
        self.assertEqual(binomial(10, 0.0, uniform), 0)
        self.assertEqual(binomial(10, 1.0, uniform), 10)
        self.assertEqual(uniform.taken, 0)


class Multinomial(unittest.TestCase):
    def test_small_case_against_its_exact_distribution(self) -> None:
        """Five events over three cells, one draw per seed: every outcome's frequency against
        the multinomial probability, in fractions."""
        sigmas = [1.0, 2.5, 0.5]
        total = 5
        share = [fractions.Fraction(s) / fractions.Fraction(sum(sigmas)) for s in sigmas]
        expected: dict[tuple[int, ...], float] = {}
        for counts in itertools.product(range(total + 1), repeat=len(sigmas)):
            if sum(counts) != total:
                continue
            ways = math.factorial(total)
            for c in counts:
                ways //= math.factorial(c)
            expected[counts] = float(ways * math.prod(s**c for s, c in zip(share, counts)))
        seeds = 20000
        observed: dict[tuple[int, ...], int] = {}
        for seed in range(seeds):
            counts = tuple(multinomial(total, sigmas, seed))
            self.assertEqual(sum(counts), total)
            observed[counts] = observed.get(counts, 0) + 1
        order = sorted(expected)
        index = {counts: i for i, counts in enumerate(order)}
        value, dof = chi_square({index[c]: n for c, n in observed.items()},
                                {index[c]: seeds * e for c, e in expected.items()})
        self.assertLess(value, chi_square_limit(dof), f"chi-square {value} for {dof} dof")

    def test_a_scan_sized_draw_over_many_seeds(self) -> None:
        """A million events over 60 cells of cross-sections spread over five decades: the
        cells' counts against N sigma_k / sigma, the chi-square of each draw summed over 200
        seeds (12,000 degrees of freedom less 200)."""
        sigmas = [10.0 ** (-5.0 * k / 59) * (1.0 + 0.3 * math.sin(k)) for k in range(60)]
        total = 10**6
        whole = math.fsum(sigmas)
        summed = 0.0
        for seed in range(200):
            counts = multinomial(total, sigmas, seed)
            self.assertEqual(sum(counts), total)
            summed += sum((n - total * s / whole) ** 2 / (total * s / whole)
                          for n, s in zip(counts, sigmas))
        dof = 200 * (len(sigmas) - 1)
        self.assertLess(summed, chi_square_limit(dof))
        self.assertGreater(summed, dof - 4 * math.sqrt(2 * dof))

    def test_reproducible_from_the_seed(self) -> None:
        sigmas = [0.3, 1e-6, 2.0, 0.7]
        self.assertEqual(multinomial(10**9, sigmas, 5), multinomial(10**9, sigmas, 5))
        self.assertNotEqual(multinomial(10**9, sigmas, 5), multinomial(10**9, sigmas, 6))
        # The counts the rule of docs/scans.md gives for this case.
        self.assertEqual(multinomial(1000000, [1.0, 2.0, 3.0, 0.001], 1),
                         [166104, 333342, 500407, 147])

    def test_one_cell_takes_all(self) -> None:
        self.assertEqual(multinomial(17, [3.5], 1), [17])

    def test_refuses_a_cell_without_cross_section(self) -> None:
        with self.assertRaises(ValueError):
            multinomial(10, [1.0, 0.0], 1)


if __name__ == "__main__":
    scan_testing.main()
