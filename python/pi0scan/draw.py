"""The multinomial draw of a scan's events: --total-events N shared over the scan's cells.

A cell is one angle bin of one process of the scan whose cross-section is
above zero. The N events are shared over the cells by one draw from the
multinomial distribution with the probabilities sigma_cell / sigma_total,
so that the scan's events are an independent sample of the target's whole
distribution and every event stands for sigma_total / N: exported, every
weight is exactly 1. The draw is a function of the scan's seed and the
cells' cross-sections alone (docs/scans.md gives the rule in words):

- the uniform numbers u_0, u_1, ... come from Philox4x32-10 (the generator
  of pi0gen --seed) under the key of the seed, (S mod 2^32, S div 2^32):
  block j has the counter (j mod 2^32, j div 2^32, 0, kDrawBlocks) and
  gives u_2j from its words 0 and 1 and u_2j+1 from its words 2 and 3, as
  u = (floor(w / 2^11) + 1/2) * 2^-53 of the 64-bit number
  w = word_a * 2^32 + word_b: 53 bits, strictly inside (0, 1);
- the cells in order (by process, IPROC, then by angle), cell k gets
  n_k ~ Binomial(N_k, p_k), N_k the events not yet given (N_0 = N) and
  p_k = sigma_k / fsum(sigma_k, ..., sigma_last) (the sum correctly
  rounded, the quotient in double precision); the last cell gets what is
  left, and so does a cell whose p_k comes out 1;
- a binomial draw takes the uniforms it needs in turn: by inversion when
  m = floor((N_k + 1) * min(p, 1 - p)) is below 11, else by Hormann's BTRD
  (transformed rejection with decomposition), each step below; for p above
  1/2 it draws the failures with 1 - p.

Each binomial draw is exact: its result follows the binomial distribution
whatever N_k (to 5.5e11), up to the double-precision rounding of its own
acceptance test.
"""

from __future__ import annotations

import math
from typing import Callable, Iterator, Sequence

__all__ = ["Uniforms", "binomial", "multinomial", "philox4x32", "kDrawBlocks"]

kMask32 = 0xFFFFFFFF
# Philox4x32-10's multipliers and key increments (Salmon et al., SC11; Random123).
kPhiloxM0 = 0xD2511F53
kPhiloxM1 = 0xCD9E8D57
kPhiloxW0 = 0x9E3779B9
kPhiloxW1 = 0xBB67AE85
kPhiloxRounds = 10

# The last counter word of the draw's blocks ("mult"): none of pi0gen's blocks under a
# scan's job keys (whose upper half, IPROC * 2^8 + ITARGET, stands there) nor of pi0hepmc's.
kDrawBlocks = 0x6D756C74

# Binomial draws below this mode use inversion; from it up, BTRD.
kInversionBelow = 11


def philox4x32(counter: Sequence[int], key: Sequence[int]) -> tuple[int, int, int, int]:
    """One block of Philox4x32-10: four 32-bit words of COUNTER under the two words of KEY."""
    c0, c1, c2, c3 = (int(w) & kMask32 for w in counter)
    k0, k1 = (int(w) & kMask32 for w in key)
    for round_ in range(kPhiloxRounds):
        if round_:
            k0 = (k0 + kPhiloxW0) & kMask32
            k1 = (k1 + kPhiloxW1) & kMask32
        p0 = kPhiloxM0 * c0
        p1 = kPhiloxM1 * c2
        c0, c1, c2, c3 = ((p1 >> 32) ^ c1 ^ k0, p1 & kMask32, (p0 >> 32) ^ c3 ^ k1,
                          p0 & kMask32)
    return c0, c1, c2, c3


def _uniform(high: int, low: int) -> float:
    """53 bits of the 64-bit number high * 2^32 + low, at the centre of their step: in (0, 1)."""
    return ((((high << 32) | low) >> 11) + 0.5) * 2.0**-53


class Uniforms:
    """The draw's uniform numbers u_0, u_1, ... under a seed, taken in turn."""

    def __init__(self, seed: int) -> None:
        if not 0 <= seed < 2**64:
            raise ValueError(f"a seed is 0 to 2^64 - 1, not {seed}")
        self._key = (seed & kMask32, seed >> 32)
        self._taken = 0
        self._pending: list[float] = []

    @property
    def taken(self) -> int:
        """How many uniforms have been taken."""
        return self._taken

    def __call__(self) -> float:
        if not self._pending:
            block = self._taken // 2
            w = philox4x32((block & kMask32, block >> 32, 0, kDrawBlocks), self._key)
            self._pending = [_uniform(w[2], w[3]), _uniform(w[0], w[1])]
        self._taken += 1
        return self._pending.pop()


# Stirling's correction fc(k) = ln k! - ((k + 1/2) ln(k + 1) - (k + 1) + ln(2 pi) / 2) for k
# below 10 (Hormann 1993, table of BTRD); beyond, its series.
kStirlingCorrection = (
    0.08106146679532726, 0.04134069595540929, 0.02767792568499834, 0.02079067210376509,
    0.01664469118982119, 0.01387612882307075, 0.01189670994589177, 0.01041126526197209,
    0.009255462182712733, 0.008330563433362871,
)


def stirling_correction(k: int) -> float:
    if k < len(kStirlingCorrection):
        return kStirlingCorrection[k]
    inverse = 1.0 / (k + 1)
    square = inverse * inverse
    return (1.0 / 12 - (1.0 / 360 - (1.0 / 1260) * square) * square) * inverse


# A source of uniform numbers in (0, 1), taken one at a time.
UniformSource = Callable[[], float]


def _inversion(n: int, p: float, uniform: UniformSource) -> int:
    """Binomial(n, p), p <= 1/2, by inversion from 0 up: the first x whose cumulative
    probability reaches u. The probabilities follow each other by f(x) = f(x - 1) * ((n + 1)
    p / (1 - p) / x - p / (1 - p)) from f(0) = exp(n ln(1 - p)); where they fall below the
    double precision's epsilon while falling, the walk ends there."""
    q = 1.0 - p
    s = p / q
    a = (n + 1) * s
    r = math.exp(n * math.log1p(-p))
    u = uniform()
    x = 0
    while u > r:
        u -= r
        x += 1
        following = (a / x - s) * r
        if following < 2.0**-52 and following < r:
            break
        r = following
    return x


def _btrd(n: int, p: float, uniform: UniformSource) -> int:
    """Binomial(n, p), p <= 1/2, (n + 1) p >= 11: Hormann's BTRD (The generation of binomial
    random variates, J. Statist. Comput. Simul. 46 (1993) 101-110), step by step as there."""
    m = math.floor((n + 1) * p)
    r = p / (1.0 - p)
    nr = (n + 1) * r
    npq = n * p * (1.0 - p)
    spq = math.sqrt(npq)
    b = 1.15 + 2.53 * spq
    a = -0.0873 + 0.0248 * b + 0.01 * p
    c = n * p + 0.5
    alpha = (2.83 + 5.1 / b) * spq
    vr = 0.92 - 4.2 / b
    urvr = 0.86 * vr
    while True:
        # Step 1: the inner triangle, accepted at once.
        v = uniform()
        if v <= urvr:
            u = v / vr - 0.43
            return math.floor((2.0 * a / (0.5 - abs(u)) + b) * u + c)
        # Step 2: u and v of the region outside it.
        if v >= vr:
            u = uniform() - 0.5
        else:
            u = v / vr - 0.93
            u = math.copysign(0.5, u) - u
            v = uniform() * vr
        # Step 3.0
        us = 0.5 - abs(u)
        k = math.floor((2.0 * a / us + b) * u + c)
        if k < 0 or k > n:
            continue
        v = v * alpha / (a / (us * us) + b)
        km = abs(k - m)
        if km <= 15:
            # Step 3.1: f(k) / f(m) by the recursion.
            f = 1.0
            if m < k:
                for i in range(m + 1, k + 1):
                    f *= nr / i - r
            elif m > k:
                for i in range(k + 1, m + 1):
                    v *= nr / i - r
            if v <= f:
                return k
            continue
        # Step 3.2: squeezes of log f(k) / f(m).
        v = math.log(v)
        rho = (km / npq) * (((km / 3.0 + 0.625) * km + 1.0 / 6.0) / npq + 0.5)
        t = -km * km / (2.0 * npq)
        if v < t - rho:
            return k
        if v > t + rho:
            continue
        # Steps 3.3 and 3.4: the final test, with Stirling's corrections.
        nm = n - m + 1
        h = (m + 0.5) * math.log((m + 1) / (r * nm)) + stirling_correction(m) \
            + stirling_correction(n - m)
        nk = n - k + 1
        if v <= (h + (n + 1) * math.log(nm / nk) + (k + 0.5) * math.log(nk * r / (k + 1))
                 - stirling_correction(k) - stirling_correction(n - k)):
            return k


def binomial(n: int, p: float, uniform: UniformSource) -> int:
    """A draw from Binomial(n, p), taking uniforms from UNIFORM as it needs them."""
    if n < 0 or not 0.0 <= p <= 1.0:
        raise ValueError(f"no binomial distribution of {n} trials with probability {p}")
    if n == 0 or p == 0.0:
        return 0
    if p == 1.0:
        return n
    flipped = p > 0.5
    q = 1.0 - p if flipped else p
    if math.floor((n + 1) * q) < kInversionBelow:
        x = _inversion(n, q, uniform)
    else:
        x = _btrd(n, q, uniform)
    return n - x if flipped else x


def conditional_probabilities(sigmas: Sequence[float]) -> Iterator[float]:
    """p_k = sigma_k / fsum(sigma_k, ..., sigma_last) for every cell but the last."""
    for k in range(len(sigmas) - 1):
        rest = math.fsum(sigmas[k:])
        yield min(1.0, sigmas[k] / rest)


def multinomial(total: int, sigmas: Sequence[float], seed: int) -> list[int]:
    """TOTAL events shared over cells of cross-sections SIGMAS (each above zero, finite) by one
    multinomial draw under SEED: the events of each cell, adding up to TOTAL."""
    if not sigmas:
        raise ValueError("a draw needs at least one cell")
    if any(not (math.isfinite(s) and s > 0.0) for s in sigmas):
        raise ValueError("every cell of a draw has a cross-section above zero")
    uniform = Uniforms(seed)
    counts = []
    left = total
    for p in conditional_probabilities(sigmas):
        n = binomial(left, p, uniform) if left else 0
        counts.append(n)
        left -= n
    counts.append(left)
    return counts
