"""What a finished run left in its directory: its files, its checksums, and whether they are whole.

The layouts of the result files come from pi0facts: the header records of
d2sdtetadx.dat with their labels, its rows, and the event record of
events.dat after its header.
"""

from __future__ import annotations

import os
from typing import Optional

from pi0facts import FACTS, ResultFile, ResultFileError, parse_header, split_row

from .files import first_line, read_start, sha256_of
from .jobs import FileSum, JobRecord, RunOutcome, kStderrFile, result_file_names
from .manifest import now

# The header values a job's record keeps, by the quantity of their record.
kHeaderKeys = {"TETA_C": "teta_c", "DTETA": "dteta", "SIGMA": "sigma"}


def inspect_run(job_dir: str, record: JobRecord, exit_status: Optional[int],
                seconds: Optional[float], version: str, backend: str,
                diagnostic: Optional[str] = None) -> RunOutcome:
    """What a run left in its directory: the outcome to record for the job.

    Reads the record but does not change it, so that worker threads may call
    it while the manifest is being written. DIAGNOSTIC says what pi0scan
    knows of a run that did not end well (it could not start, or left no
    report).
    """
    stderr_text = read_start(os.path.join(job_dir, kStderrFile))
    files = {}
    for name in result_file_names():
        try:
            size, digest = sha256_of(os.path.join(job_dir, name))
        except OSError:
            continue
        files[name] = FileSum(size, digest)
    problem: Optional[str] = None
    warning: Optional[str] = None
    header: Optional[dict[str, str]] = None
    if exit_status != 0:
        problem = first_line(stderr_text) or diagnostic or "no diagnostic"
        if diagnostic and diagnostic != problem:
            problem = f"{problem}; {diagnostic}"
    else:
        problem, header = check_results(job_dir, record, files)
        if problem is None and stderr_text.strip():
            # A run that ends well but says something: the over-long stream warning.
            warning = first_line(stderr_text)
    return RunOutcome(exit_status=exit_status, pi0gen=version, backend=backend, finished=now(),
                      seconds=seconds, files=files, diagnostic=problem, warning=warning,
                      header=header)


def check_results(job_dir: str, record: JobRecord,
                  files: dict[str, FileSum]) -> tuple[Optional[str], Optional[dict[str, str]]]:
    """(None, the header's values) when the result files are complete for the job's card;
    else (what is wrong, None)."""
    if len(files) != len(result_file_names()):
        return "a result file is missing after the run", None
    layout = FACTS.x_table_file
    try:
        with open(os.path.join(job_dir, layout.name), "rb") as f:
            data = f.read()
    except OSError as e:
        return f"{layout.name} cannot be read: {e}", None
    records = data.decode("latin-1").split(FACTS.record_end)
    if records and records[-1] == "":
        records.pop()
    try:
        parsed = parse_header(records, layout)
        header = _header_texts(records, parsed.records, layout)
    except ResultFileError:
        return f"{layout.name} has no complete header", None
    count_column = layout.row.index("integer")
    try:
        rows = [split_row(r, layout) for r in records[parsed.records:]]
        counts = sum(int(row[count_column]) for row in rows)
    except ResultFileError:
        return f"{layout.name} has an unreadable X table", None
    if not data.endswith(FACTS.record_end.encode()):
        return f"{layout.name} has an unreadable X table", None
    teta_c = parsed.values["TETA_C"]
    # The header shows 15 significant digits of the centre.
    if abs(teta_c - float(record.theta)) > 1e-9:
        return (f"the run's angle {header['teta_c']} is not the job's bin centre "
                f"{record.theta}"), None
    events_name = FACTS.events_file.name
    events = event_records(os.path.join(job_dir, events_name), files[events_name].size)
    if counts != record.events or events != record.events:
        return f"{events} event records and {counts} counted events, not {record.events}", None
    return None, header


def _header_texts(records: list[str], count: int, layout: ResultFile) -> dict[str, str]:
    """TETA_C, DTETA and SIGMA as the header writes them, by their keys in a job's record."""
    texts = {}
    at = 0
    for entry in layout.header:
        if at >= count:
            break
        if entry.kind == "title" and records[at] == layout.separator:
            continue  # no title record: parse_header skipped it too
        if entry.kind == "labelled" and entry.quantity in kHeaderKeys:
            texts[kHeaderKeys[entry.quantity]] = records[at][len(entry.text):].strip()
        at += 1
    if len(texts) != len(kHeaderKeys):
        raise ResultFileError(f"{layout.name} lacks a header value")
    return {key: texts[key] for key in kHeaderKeys.values()}


def event_records(path: str, size: int) -> Optional[int]:
    """The number of event records in events.dat, from its size: every record is as long.

    None when the file does not end on a whole record after its header.
    """
    record_bytes = FACTS.event_record_bytes
    end = FACTS.record_end.encode()
    try:
        with open(path, "rb") as f:
            header = b"".join(f.readline() for _ in FACTS.events_file.header)
            f.seek(0, os.SEEK_END)
            if f.tell() > len(header):
                f.seek(-len(end), os.SEEK_END)
                if f.read(len(end)) != end:
                    return None
    except OSError:
        return None
    body = size - len(header)
    return body // record_bytes if body % record_bytes == 0 else None
