"""The scan's summary: scan.tsv, summary.txt (also printed), the manifest's figures, the plot."""

from __future__ import annotations

import dataclasses
import math
import sys
from typing import Optional, Sequence

from pi0facts import Pair, bin_cross_section
from pi0plots.gnuplot import GnuplotError, draw
from pi0plots.scanpictures import BinSummary, summary_picture

from .bins import bin_job_name
from .errors import ScanError, note, os_error_text
from .files import write_atomically
from .jobs import JobRecord, JobStatus
from .manifest import (ScanDirectory, SummaryFigures, kPlotImage, kPlotScript, kSummaryText,
                       kSummaryTsv)
from .randomness import CounterChoice, CounterKey
from .values import card_number, plural

kTsvColumns = ("theta_deg", "width_deg", "SIGMA_ub_per_rad", "sigma_ub", "events")


def tsv_header(counter: bool) -> str:
    """The first line of scan.tsv: the sixth column is the bin's job key or its stream."""
    return "\t".join(kTsvColumns + ("job_key" if counter else "stream", "status")) + "\n"


@dataclasses.dataclass(frozen=True)
class SummaryRow:
    """One bin of the scan as scan.tsv shows it."""

    name: str  # the bin's job name (without a part)
    centre: float  # degrees
    width: float  # degrees
    SIGMA: Optional[float]  # dsigma/dtheta of the bin, ub/rad, from its run's header
    sigma: Optional[float]  # sigma of the bin, ub
    events: int
    key: int  # the bin's job key, or its stream
    status: JobStatus

    @property
    def done(self) -> bool:
        return self.status == JobStatus.DONE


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
    groups: dict[str, list[JobRecord]] = {}
    for name in names:
        record = scan.manifest.jobs[name]
        groups.setdefault(record.theta, []).append(record)
    return list(groups.values())


def summary_rows(scan: ScanDirectory, pair: Pair, names: Sequence[str]) -> list[SummaryRow]:
    rows = []
    for records in bins_of(scan, names):
        first = records[0]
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
        rows.append(SummaryRow(bin_job_name(first.theta), centre, width, sigma, bin_sigma,
                               first.nevent, key, status))
    return rows


def number_or_na(value: Optional[float]) -> str:
    return "NA" if value is None else repr(value)


def tsv_text(rows: Sequence[SummaryRow], counter: bool) -> str:
    lines = [tsv_header(counter)]
    for r in rows:
        lines.append(
            f"{number_or_na(r.centre)}\t{number_or_na(r.width)}\t{number_or_na(r.SIGMA)}\t"
            f"{number_or_na(r.sigma)}\t{r.events}\t{r.key}\t{r.status.value}\n"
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
        parts = [r for r in rows if r.name not in names]
        if parts:
            text.append(f"bins cut into parts (--max-events-per-job "
                        f"{scan.manifest.definition.events.max_per_job}): "
                        f"{len(parts)} of {len(rows)}, {plural(len(names), 'job')} in all")
        return text
    streams = [r.key for r in rows]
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
    return (f"left out ({'; '.join(reasons)}; no event can be made there): "
            f"{', '.join(bin_job_name(b.theta) for b in left)}")


def summary_lines(scan: ScanDirectory, pair: Pair, names: Sequence[str], rows: list[SummaryRow],
                  xmin: float, dx: float) -> list[str]:
    """The lines of summary.txt."""
    records = [scan.manifest.jobs[name] for name in names]
    done = [r for r in rows if r.done]
    total_sigma = math.fsum(r.sigma for r in done if r.sigma is not None)
    total_events = sum(r.events for r in done)
    versions = sorted({r.outcome.pi0gen for r in records
                       if r.status == JobStatus.DONE and r.outcome is not None})
    text = [
        f"scan: {pair.description}; XMIN = {card_number(xmin)}, DX = {card_number(dx)}",
        f"angle bins done: {len(done)} of {len(rows)}",
        f"events generated: {total_events}",
        f"total generated cross-section: {total_sigma:.6g} ub "
        "(sum over the bins done of dsigma/dtheta times the bin width; "
        "every event of a bin sits at its centre)",
    ]
    text += random_lines(scan, names, rows)
    if versions:
        text.append(f"pi0gen: {', '.join(v for v in versions if v)}")
    left = left_out_line(scan)
    if left:
        text.append(left)
    failed = [r.name for r in rows if not r.done]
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


def write_summary(scan: ScanDirectory, pair: Pair, names: Sequence[str], xmin: float,
                  dx: float) -> Summary:
    """Writes scan.tsv and summary.txt for the jobs NAMES, and puts the figures in the manifest
    (not yet saved)."""
    rows = summary_rows(scan, pair, names)
    counter = isinstance(scan.manifest.definition.random, CounterChoice)
    write_atomically(scan.file(kSummaryTsv), tsv_text(rows, counter))
    lines = summary_lines(scan, pair, names, rows, xmin, dx)
    done = [r for r in rows if r.done]
    total_sigma = math.fsum(r.sigma for r in done if r.sigma is not None)
    figures = SummaryFigures(total_sigma, sum(r.events for r in done), len(done), len(rows))
    scan.manifest.summary = figures
    write_atomically(scan.file(kSummaryText), "\n".join(lines) + "\n")
    return Summary(rows, lines, figures)


def show_summary(scan: ScanDirectory, pair: Pair, summary: Summary, xmin: float,
                 plot: bool) -> None:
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
        draw_picture(scan, pair, summary, xmin)


def draw_picture(scan: ScanDirectory, pair: Pair, summary: Summary, xmin: float) -> None:
    """dsdteta.png: dsigma/dtheta over the scanned bins and the events given to each, drawn by
    the pictures' own gnuplot writer; its script kept beside it. A scan does not fail for it."""
    bins = [BinSummary(r.centre, r.width, r.SIGMA, r.events, r.done) for r in summary.rows]
    picture = summary_picture(scan.file(kPlotImage), pair, bins, xmin,
                              summary.figures.total_sigma_ub, summary.figures.events)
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
