"""From the requested angles to the jobs: one per angle bin (or part of one), with its events
and its random numbers; the bins without cross-section left out."""

from __future__ import annotations

import dataclasses
import decimal
import fractions
import math
import re
from typing import Optional, Sequence, Union

from pi0facts import FACTS, Pair, bin_cross_section, job_key

from .bins import (AngleBin, all_bins, angle_bin, angle_limit, centre_keeps_its_bin,
                   on_upper_edge, part_job_name)
from .config import ScanConfig
from .definition import EmptyCell, kMultinomial
from .draw import multinomial
from .errors import Refused, ScanError, note
from .jobs import Job, LeftOut
from .randomness import CounterChoice, CounterKey, LegacyChoice, StreamKey, part_ranges
from .values import card_number, parse_real, plural

# More angles than any scan can use: a range beyond this is a mistake.
kMostAngles = 100000


def requested_angles(config: ScanConfig,
                     items: Optional[Sequence[str]] = None) -> list[tuple[str, float]]:
    """(text, value) of every requested angle, in the order given (ITEMS instead of --angles:
    the bin centres of one process of a resumed scan, alone)."""
    angles = []
    if items is not None:
        config = dataclasses.replace(config, angles=tuple(items), angle_range=None,
                                     all_bins=False)
    for item in config.angles:
        for text in re.split(r"[,\s]+", item.strip()):
            if text:
                angles.append((text, parse_real(text, "--angles")))
    if config.angle_range:
        for text in config.angle_range:
            parse_real(text, "--range")
        # Decimal steps, so that "--range 0.25 4.75 0.5" gives the angles as a
        # card would hold them (0.75, not 0.25 + 0.5 rounded in binary).
        start, stop, step = (decimal.Decimal(t.strip()) for t in config.angle_range)
        if step <= 0:
            raise Refused("--range: the step must be positive")
        if stop < start:
            raise Refused("--range: the last angle is below the first")
        count = (stop - start) / step + 1
        if count >= kMostAngles + 1:
            shown = f"{int(count)}" if count < 10**15 else f"about {count:.1e}"
            raise Refused(f"--range: {shown} angles; that is more than any scan can use")
        for i in range(int(count)):
            angle = start + i * step
            angles.append((str(angle), float(angle)))
    if config.all_bins:
        for choice in config.choices:
            angles += [(b.text, b.centre) for b in all_bins(choice.pair)]
    if not angles:
        raise Refused("no angles: give --angles, --range or --all-bins")
    limit = angle_limit()
    for text, value in angles:
        if not 0.0 <= value < limit:
            raise Refused(
                f"angle {text} deg is outside the tables, which cover 0 up to {limit:g} deg "
                "(a run there would stop without events)"
            )
    return angles


def make_jobs(angles: Sequence[tuple[str, float]], pair: Pair, prefix: str = "") -> list[Job]:
    """One job per angle bin of the pair, in the order of the bins, each named with PREFIX
    before its bin's name (in a scan of several processes, its process); says which angles
    were merged."""
    by_bin: dict[int, tuple[AngleBin, list[str]]] = {}
    for text, value in angles:
        b = angle_bin(value, pair)
        if on_upper_edge(value, b):
            note(f"angle {text} deg lies on the edge of two angle bins; "
                 f"as in pi0gen it belongs to {b.describe()}, below it")
        by_bin.setdefault(b.number, (b, []))[1].append(text)
    jobs = []
    for number in sorted(by_bin):
        b, texts = by_bin[number]
        if not centre_keeps_its_bin(b, pair):
            raise ScanError(f"the centre {b.text} of the angle bin {b.describe()} does not lie "
                            "in that bin as the run card writes it; no job can run there")
        unique = list(dict.fromkeys(texts))
        name = prefix + b.job_name
        if len(unique) > 1:
            note(f"angles {', '.join(unique)} deg fall into one angle bin ({b.describe()}"
                 f"{' of ' + pair.process if prefix else ''}): one job, {name}")
        jobs.append(Job(name, pair, b, unique))
    return jobs


def make_all_jobs(config: ScanConfig) -> list[Job]:
    """The jobs of every process of the scan, by process and then angle. In a scan of several
    processes the angles fall into each process's own bins, and every job's name begins with
    its process (omega-theta-1.25); angles that lie in one bin of the pair merge only within a
    process."""
    angles = requested_angles(config) if config.angles_by_process is None else []
    jobs = []
    for choice in config.choices:
        prefix = f"{choice.pair.process}-" if config.several else ""
        if config.angles_by_process is not None:
            angles = requested_angles(config, config.angles_by_process[choice.pair.iproc])
        jobs += make_jobs(angles, choice.pair, prefix)
    return jobs


def share_events(total: int, sigmas: Sequence[Union[float, fractions.Fraction]],
                 least: int = 0) -> list[int]:
    """Splits TOTAL events in proportion to SIGMAS, each part at least LEAST, adding up to TOTAL.

    A bin whose share in proportion falls below LEAST gets LEAST; the bins
    left share what remains in proportion to their SIGMAS, again until no
    share falls below LEAST. The shares are then cut to whole events by the
    largest remainders: every part gets the whole number below its exact
    quota, and the events left over go one each to the largest remainders;
    among equal remainders the earlier bin (the smaller angle) comes first.
    The quotas are exact fractions, so the result does not depend on
    rounding. SIGMAS must be finite, not negative, and not all zero; TOTAL at
    least LEAST times the bins.
    """
    exact = [fractions.Fraction(s) for s in sigmas]
    raised: set[int] = set()
    while True:
        free = [i for i in range(len(exact)) if i not in raised]
        rest = total - least * len(raised)
        whole = sum(exact[i] for i in free)
        quotas = {i: rest * exact[i] / whole for i in free}
        low = {i for i in free if quotas[i] < least}
        if not low:
            break
        raised |= low
    parts = [least] * len(exact)
    for i in free:
        parts[i] = math.floor(quotas[i])
    left = rest - sum(parts[i] for i in free)
    order = sorted(free, key=lambda i: (-(quotas[i] - parts[i]), i))
    for i in order[:left]:
        parts[i] += 1
    return parts


def assign_streams(config: ScanConfig, jobs: list[Job]) -> None:
    """The k-th job (from 0) gets stream first + k * step; refuses streams beyond the last."""
    random = config.random
    if not isinstance(random, LegacyChoice):
        raise ScanError("streams belong to the legacy sequence")
    last = random.first_stream + len(jobs) * random.stream_step - 1
    count = FACTS.stream_count
    if last >= count:
        raise Refused(
            f"{len(jobs)} jobs need the streams {random.first_stream} to {last}, but there are "
            f"only {count} (0 to {count - 1}); scan fewer bins, start at a lower --first-stream "
            "or take a smaller --stream-step"
        )
    for offset, job in enumerate(jobs):
        job.random = StreamKey(random.first_stream + offset * random.stream_step)
    if random.first_stream == 0:
        note("the first job uses stream 0, the sequence of every plain pi0gen run: "
             "its events repeat any such run's")


def assign_events(config: ScanConfig, jobs: list[Job], sigmas: dict[tuple[int, int], float]
                  ) -> tuple[list[Job], list[LeftOut], list[EmptyCell]]:
    """NEVENT of every bin: the same for each, or a total shared over the cells (the bins of
    every process) by one multinomial draw from the seed, or in proportion to their
    cross-sections.

    SIGMAS gives dsigma/dtheta by (IPROC, bin number). A bin whose dsigma/dtheta is zero cannot
    make an event: it is left out. A cell that the draw gives no event has no job, and is kept
    with its dsigma/dtheta (its cross-section stays in the sample's). Returns the bins that get
    events, those left out and the cells drawn empty.
    """
    values = [sigmas[(job.pair.iproc, job.bin.number)] for job in jobs]
    if any(not math.isfinite(v) or v < 0 for v in values):
        raise ScanError("a bin's cross-section is negative or not a number; "
                        "no events can be made by it")
    xmins = {c.pair.iproc: c.xmin for c in config.choices}
    left_out = [LeftOut(job.pair.iproc, job.bin.text,
                        f"dsigma/dtheta is zero above XMIN = {card_number(xmins[job.pair.iproc])}")
                for job, v in zip(jobs, values) if v == 0]
    kept = [(job, v) for job, v in zip(jobs, values) if v > 0]
    if not kept:
        raise Refused("every scanned bin has zero cross-section above this XMIN: "
                      "no events can be made")
    events = config.events
    empty: list[EmptyCell] = []
    if not events.shared:
        for job, value in kept:
            job.nevent = events.count
        return [job for job, _ in kept], left_out, empty
    if events.split == kMultinomial:
        random = config.random
        if not isinstance(random, CounterChoice):
            raise ScanError("the multinomial draw takes its numbers from the scan's seed")
        shares = multinomial(events.count,
                             [bin_cross_section(v, job.bin.half_width) for job, v in kept],
                             random.seed)
    else:
        least = events.min_per_bin or 0
        if events.count < least * len(kept):
            raise Refused(
                f"--total-events {events.count} cannot give each of the {len(kept)} bins "
                f"with a positive cross-section {plural(least, 'event')} (--min-events-per-bin): "
                f"give at least {least * len(kept)}"
            )
        # In proportion to each bin's cross-section, dsigma/dtheta times its width: exact
        # fractions, whose common factor pi / 180 is left out.
        shares = share_events(events.count,
                              [fractions.Fraction(v) * fractions.Fraction(job.bin.half_width)
                               for job, v in kept], least)
    nevent_max = int(FACTS.constants["nevent_max"])
    given = []
    for (job, value), n in zip(kept, shares):
        job.nevent, job.share_sigma = n, value
        if n > nevent_max:
            raise Refused(f"{job.name} would get {n} events, "
                          f"more than one run can make ({nevent_max})")
        if n == 0:
            empty.append(EmptyCell(job.pair.iproc, job.bin.text, repr(value)))
        else:
            given.append(job)
    return given, left_out, empty


def assign_random(config: ScanConfig, bins: list[Job]) -> list[Job]:
    """The jobs of the bins with their random numbers: a key per bin, or a stream per job.

    With the counter-based generator a bin of more events than
    --max-events-per-job becomes parts, each a job of its own
    (theta-<centre>-part-<k>-of-<n>, k from 1) running its range of the
    bin's events under the bin's key.
    """
    random = config.random
    if isinstance(random, LegacyChoice):
        assign_streams(config, bins)
        warn_long_jobs(random.stream_step, bins)
        return bins
    jobs = []
    for job in bins:
        key = job_key(job.pair, job.bin.number)
        ranges = part_ranges(job.nevent, config.events.max_per_job or job.nevent)
        for k, (first, count) in enumerate(ranges, start=1):
            name = job.name if len(ranges) == 1 else part_job_name(job.name, k, len(ranges))
            jobs.append(dataclasses.replace(job, name=name,
                                            random=CounterKey(random.seed, key, first, count)))
    return jobs


# A run takes two draws per trial and one more per accepted event: every
# event takes at least one trial and its azimuth.
kLeastDrawsPerEvent = FACTS.draws_per_trial + FACTS.draws_per_accepted_event


def warn_long_jobs(stream_step: int, jobs: Sequence[Job]) -> None:
    """Warns of a job whose draws surely run on into the next job's streams."""
    draws = stream_step * FACTS.stream_draws
    streams = "stream" if stream_step == 1 else f"{stream_step} streams"
    for job in jobs:
        if kLeastDrawsPerEvent * job.nevent > draws:
            note(
                f"warning: {job.name}: {job.nevent} events take more than the {draws} draws "
                f"of its {streams}; its draws run on into the next job's, and the two are not "
                "independent (a larger --stream-step avoids it)"
            )
