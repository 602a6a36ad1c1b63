"""The scan's summary: scan.tsv, summary.txt (also printed), the manifest's figures, the plot."""

from __future__ import annotations

import dataclasses
import math
import sys
from typing import Optional, Sequence

from pi0facts import FACTS, Pair, bin_cross_section, job_key
from pi0plots.gnuplot import GnuplotError, draw
from pi0plots.scanpictures import BinSummary, ProcessBins, summary_picture

from .bins import angle_bin, bin_job_name
from .definition import EmptyCell, ScanDefinition, kMultinomial
from .errors import ScanError, note, os_error_text
from .files import write_atomically
from .jobs import JobRecord, JobStatus
from .manifest import (ScanDirectory, SummaryFigures, kPlotImage, kPlotScript, kSummaryText,
                       kSummaryTsv)
from .randomness import CounterChoice, CounterKey
from .values import plural

kTsvColumns = ("theta_deg", "width_deg", "SIGMA_ub_per_rad", "sigma_ub", "events")


def tsv_header(counter: bool, several: bool = False) -> str:
    """The first line of scan.tsv: the sixth column is the bin's job key or its stream; a scan
    of several processes has the process first."""
    first = ("process",) if several else ()
    return "\t".join(first + kTsvColumns + ("job_key" if counter else "stream", "status")) \
        + "\n"


def pairs_of(definition: ScanDefinition) -> dict[int, Pair]:
    """The pair of each process of the scan, by IPROC."""
    pairs = {}
    for process in definition.processes:
        pair = FACTS.pair(process.process, definition.target)
        if pair is None:
            raise ScanError(f"the scan's pair ({process.process}, {definition.target}) is none "
                            "of pi0gen's")
        pairs[process.process] = pair
    return pairs


@dataclasses.dataclass(frozen=True)
class SummaryRow:
    """One bin of the scan as scan.tsv shows it."""

    name: str  # the bin's job name (without a part)
    pair: Pair
    centre: float  # degrees
    width: float  # degrees
    SIGMA: Optional[float]  # dsigma/dtheta of the bin, ub/rad, from its run's header
    sigma: Optional[float]  # sigma of the bin, ub
    events: int
    key: int  # the bin's job key, or its stream
    status: Optional[JobStatus]  # None: a cell of the draw without events, and without a job

    @property
    def done(self) -> bool:
        return self.status == JobStatus.DONE

    @property
    def status_text(self) -> str:
        return "empty" if self.status is None else self.status.value


def bin_status(records: Sequence[JobRecord]) -> JobStatus:
    """A bin is done when all its parts are; failed when one failed; else as its first part
    that is not done."""
    statuses = [r.status for r in records]
    if all(s == JobStatus.DONE for s in statuses):
        return JobStatus.DONE
    if JobStatus.FAILED in statuses:
        return JobStatus.FAILED
    return next(s for s in statuses if s != JobStatus.DONE)


def bins_of(scan: ScanDirectory, names: Sequence[str]) -> list[list[JobRecord]]:
    """The records of NAMES grouped by angle bin (the parts of a bin together), in order."""
    groups: dict[tuple[int, str], list[JobRecord]] = {}
    for name in names:
        record = scan.manifest.jobs[name]
        groups.setdefault((record.process, record.theta), []).append(record)
    return list(groups.values())


def _empty_row(cell: EmptyCell, pair: Pair, prefix: str) -> SummaryRow:
    found = angle_bin(float(cell.theta), pair)
    sigma = float(cell.sigma)
    return SummaryRow(prefix + bin_job_name(cell.theta), pair, found.centre,
                      2 * found.half_width, sigma, bin_cross_section(sigma, found.half_width), 0,
                      job_key(pair, found.number), None)


def summary_rows(scan: ScanDirectory, names: Sequence[str]) -> list[SummaryRow]:
    """The rows of scan.tsv: every bin with a job, and every cell drawn empty, by process and
    angle."""
    definition = scan.manifest.definition
    pairs = pairs_of(definition)
    several = len(pairs) > 1
    rows = []
    for records in bins_of(scan, names):
        first = records[0]
        pair = pairs[first.process]
        status = bin_status(records)
        outcome = first.outcome
        header = outcome.header if outcome and status == JobStatus.DONE else None
        sigma: Optional[float]
        if header:
            centre, half, sigma = (float(header[k]) for k in ("teta_c", "dteta", "sigma"))
        else:
            # As a header would show them: 15 significant digits.
            centre, half, sigma = float(f"{float(first.theta):.15g}"), pair.bin_width / 2, None
        width = 2.0 * half
        bin_sigma = None if sigma is None else bin_cross_section(sigma, half)
        random = first.random
        key = random.job if isinstance(random, CounterKey) else random.stream
        prefix = f"{pair.process}-" if several else ""
        rows.append(SummaryRow(prefix + bin_job_name(first.theta), pair, centre, width, sigma,
                               bin_sigma, first.nevent, key, status))
    for cell in definition.empty:
        pair = pairs[cell.process]
        rows.append(_empty_row(cell, pair, f"{pair.process}-" if several else ""))
    order = {code: at for at, code in enumerate(pairs)}
    rows.sort(key=lambda r: (order[r.pair.iproc], r.centre))
    return rows


def number_or_na(value: Optional[float]) -> str:
    return "NA" if value is None else repr(value)


def tsv_text(rows: Sequence[SummaryRow], counter: bool, several: bool = False) -> str:
    lines = [tsv_header(counter, several)]
    for r in rows:
        lines.append(
            (f"{r.pair.process}\t" if several else "")
            + f"{number_or_na(r.centre)}\t{number_or_na(r.width)}\t{number_or_na(r.SIGMA)}\t"
            f"{number_or_na(r.sigma)}\t{r.events}\t{r.key}\t{r.status_text}\n"
        )
    return "".join(lines)


def random_lines(scan: ScanDirectory, names: Sequence[str],
                 rows: Sequence[SummaryRow]) -> list[str]:
    """What summary.txt says of the random numbers and of the bins cut into parts."""
    choice = scan.manifest.definition.random
    if not rows:
        return ["random numbers: none used"]
    if isinstance(choice, CounterChoice):
        text = [f"random numbers: the counter-based generator, seed {choice.seed}, "
                f"job keys {min(r.key for r in rows)} to {max(r.key for r in rows)}"]
        parts = [r for r in rows if r.name not in names and r.status is not None]
        if parts:
            text.append(f"bins cut into parts (--max-events-per-job "
                        f"{scan.manifest.definition.events.max_per_job}): "
                        f"{len(parts)} of {len(rows)}, {plural(len(names), 'job')} in all")
        return text
    streams = [r.key for r in rows if r.status is not None]
    line = f"random streams: {min(streams)} to {max(streams)}"
    if choice.stream_step > 1:
        line += f" in steps of {choice.stream_step}"
    return [line]


def left_out_line(scan: ScanDirectory) -> Optional[str]:
    """The bins left out, with the reason, for summary.txt and the last line of a scan."""
    left = scan.manifest.left_out
    if not left:
        return None
    reasons = list(dict.fromkeys(b.reason for b in left))
    several = len(scan.manifest.definition.processes) > 1
    pairs = pairs_of(scan.manifest.definition)
    return (f"left out ({'; '.join(reasons)}; no event can be made there): "
            + ", ".join((f"{pairs[b.process].process}-" if several else "") + bin_job_name(b.theta)
                        for b in left))


def events_line(definition: ScanDefinition) -> str:
    """How the scan's events were given to its bins, and what that makes of the sample."""
    events = definition.events
    if not events.shared:
        return (f"events: {events.count} per bin (a weighted sample: pi0hepmc weights each "
                "bin's events by its cross-section)")
    if events.split == kMultinomial:
        return (f"events: {events.count} shared by one multinomial draw from the seed "
                "(an unweighted sample: every exported event weighs exactly 1)")
    return (f"events: {events.count} shared in proportion to the bins' cross-sections, at "
            f"least {events.min_per_bin} a bin (a weighted sample: pi0hepmc weights the events "
            "near 1, not exactly)")


def summary_lines(scan: ScanDirectory, names: Sequence[str], rows: list[SummaryRow]) -> list[str]:
    """The lines of summary.txt."""
    definition = scan.manifest.definition
    pairs = pairs_of(definition)
    records = [scan.manifest.jobs[name] for name in names]
    counted = [r for r in rows if r.done or r.status is None]
    total_sigma = math.fsum(r.sigma for r in counted if r.sigma is not None)
    total_events = sum(r.events for r in rows if r.done)
    versions = sorted({r.outcome.pi0gen for r in records
                       if r.status == JobStatus.DONE and r.outcome is not None})
    described = [f"{pairs[p.process].description}; XMIN = {p.xmin}, DX = {p.dx}"
                 for p in definition.processes]
    with_jobs = [r for r in rows if r.status is not None]
    text = [
        f"scan: {' + '.join(described)}",
        events_line(definition),
        f"angle bins done: {sum(r.done for r in with_jobs)} of {len(with_jobs)}"
        + (f" (and {plural(len(rows) - len(with_jobs), 'bin')} drawn no event)"
           if len(rows) > len(with_jobs) else ""),
        f"events generated: {total_events}",
    ]
    if len(pairs) > 1:
        for code, pair in pairs.items():
            mine = [r for r in counted if r.pair.iproc == code]
            text.append(f"cross-section of {pair.process}: "
                        f"{math.fsum(r.sigma for r in mine if r.sigma is not None):.6g} ub, "
                        f"{sum(r.events for r in mine)} events")
    text.append(f"total generated cross-section: {total_sigma:.6g} ub "
                "(sum over the bins done of dsigma/dtheta times the bin width; "
                "every event of a bin sits at its centre)")
    text += random_lines(scan, names, rows)
    if versions:
        text.append(f"pi0gen: {', '.join(v for v in versions if v)}")
    left = left_out_line(scan)
    if left:
        text.append(left)
    failed = [r.name for r in with_jobs if not r.done]
    if failed:
        text.append(f"bins not done: {', '.join(failed)}")
    for record in records:
        if record.warning and record.status == JobStatus.DONE:
            text.append(f"warning: {record.name}: {record.warning}")
    return text


@dataclasses.dataclass(frozen=True)
class Summary:
    rows: list[SummaryRow]
    lines: list[str]  # of summary.txt
    figures: SummaryFigures


def write_summary(scan: ScanDirectory, names: Sequence[str]) -> Summary:
    """Writes scan.tsv and summary.txt for the jobs NAMES, and puts the figures in the manifest
    (not yet saved)."""
    rows = summary_rows(scan, names)
    definition = scan.manifest.definition
    counter = isinstance(definition.random, CounterChoice)
    several = len(definition.processes) > 1
    write_atomically(scan.file(kSummaryTsv), tsv_text(rows, counter, several))
    lines = summary_lines(scan, names, rows)
    with_jobs = [r for r in rows if r.status is not None]
    done = [r for r in with_jobs if r.done]
    total_sigma = math.fsum(r.sigma for r in rows
                            if (r.done or r.status is None) and r.sigma is not None)
    figures = SummaryFigures(total_sigma, sum(r.events for r in done), len(done), len(with_jobs))
    scan.manifest.summary = figures
    write_atomically(scan.file(kSummaryText), "\n".join(lines) + "\n")
    return Summary(rows, lines, figures)


def show_summary(scan: ScanDirectory, summary: Summary, plot: bool) -> None:
    """Prints the summary, and draws the plot if asked and a bin is done."""
    try:
        for line in summary.lines:
            print(line)
        sys.stdout.flush()
    except OSError as e:
        raise StandardOutputError(
            f"cannot write the summary to standard output: {os_error_text(e)} "
            f"(it is in {scan.file(kSummaryText)})") from None
    if plot and summary.figures.bins_done:
        draw_picture(scan, summary)


def draw_picture(scan: ScanDirectory, summary: Summary) -> None:
    """dsdteta.png: dsigma/dtheta over the scanned bins and the events given to each (each
    process in a colour of its own), drawn by the pictures' own gnuplot writer; its script kept
    beside it. A scan does not fail for it."""
    definition = scan.manifest.definition
    pairs = pairs_of(definition)
    groups = []
    for process in definition.processes:
        bins = [BinSummary(r.centre, r.width, r.SIGMA, r.events, r.done or r.status is None)
                for r in summary.rows if r.pair.iproc == process.process]
        groups.append(ProcessBins(pairs[process.process], float(process.xmin), bins))
    picture = summary_picture(scan.file(kPlotImage), groups, summary.figures.total_sigma_ub,
                              summary.figures.events)
    try:
        draw([picture], scan.path, scan.file(kPlotScript))
    except GnuplotError as e:
        note(f"no plot: {e}")
    except OSError as e:
        note(f"no plot: cannot write {e.filename}: {os_error_text(e)}")
    else:
        print(f"plot: {scan.file(kPlotImage)}")


class StandardOutputError(ScanError):
    """Standard output refused what pi0scan printed (a full disk, a closed pipe)."""
