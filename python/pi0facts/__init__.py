"""The facts the Python tools share with the generator, and a reader of its result files.

Everything here comes from ``facts.json`` beside this file, which the
generator's own ``print_facts`` writes from the C++ description of the
selection pairs and of the result files (a test fails when the two differ).
No label, title, table name or constant of the generator is typed here.
"""

from __future__ import annotations

import dataclasses
import importlib.resources
import json
import math
from typing import Any, Optional, Sequence

__all__ = [
    "FACTS",
    "__version__",
    "Facts",
    "Header",
    "HeaderRecord",
    "Nucleus",
    "Pair",
    "ResultFile",
    "ResultFileError",
    "package_text",
    "parse_header",
    "read_result_file",
    "split_row",
]


def package_text(name: str) -> str:
    """A data file of this package, read where the package lies: a folder or a zip archive."""
    return importlib.resources.files(__name__).joinpath(name).read_text(encoding="utf-8")


@dataclasses.dataclass(frozen=True)
class Nucleus:
    """The target nucleus as a particle: PDG ion code and mass in MeV."""

    pdg_id: int
    mass: float
    name: str


@dataclasses.dataclass(frozen=True)
class Pair:
    """A selection pair (IPROC, ITARGET): its title, tables and angle grid."""

    iproc: int
    itarget: int
    process: str  # the process's word on a command line
    target: str  # the target's word on a command line
    process_text: str  # the process in plain ASCII words
    description: str  # the pair for a reader, with Greek letters
    title: str  # the run title as an item
    title_record: str  # the title's record in a result file
    layout: str  # "incoherent" or "omega-sum"
    tables: tuple[str, ...]
    table_records: int
    scale: Optional[float]  # the factor on every table value (incoherent)
    first_energy_bin: int
    energy_points: int
    fine_angle_grid: bool
    angle_bins: int
    bin_width: float  # degrees
    nucleus: Nucleus

    @property
    def key(self) -> tuple[int, int]:
        return (self.iproc, self.itarget)


@dataclasses.dataclass(frozen=True)
class HeaderRecord:
    """One header record: its kind and its text as the writer lays it out.

    A labelled record's text is its label part; a double field follows it.
    A title record has no text of its own: it is the pair's title record.
    """

    kind: str  # "title", "separator", "text" or "labelled"
    text: str
    quantity: str  # for a labelled record: XMIN, TETA_C, DTETA or SIGMA; else empty


@dataclasses.dataclass(frozen=True)
class ResultFile:
    """The layout of one result file: its header records and its row fields."""

    name: str
    separator_width: int
    header: tuple[HeaderRecord, ...]
    row: tuple[str, ...]  # field kinds: "integer", "single", "double"
    field_widths: dict[str, int]

    @property
    def separator(self) -> str:
        return next(r.text for r in self.header if r.kind == "separator")

    @property
    def row_width(self) -> int:
        return sum(self.field_widths[kind] for kind in self.row)


@dataclasses.dataclass(frozen=True)
class Facts:
    generator_version: str
    run_card: str  # the run card's file name in a run's working directory
    constants: dict[str, float]
    stream_count: int
    stream_draws: int
    draws_per_trial: int  # two: the elasticity and the acceptance
    draws_per_accepted_event: int  # one more: the azimuth
    line_width: int
    record_end: str
    event_record_bytes: int
    field_widths: dict[str, int]
    x_table_limit: float
    files: dict[str, ResultFile]
    pairs: tuple[Pair, ...]

    def pair(self, iproc: int, itarget: int) -> Optional[Pair]:
        """The pair of the codes, or None for a pair outside the four."""
        return next((p for p in self.pairs if p.key == (iproc, itarget)), None)

    def pair_of_words(self, process: str, target: str) -> Optional[Pair]:
        return next((p for p in self.pairs if (p.process, p.target) == (process, target)), None)

    def pair_of_title_record(self, record: str) -> Optional[Pair]:
        return next((p for p in self.pairs if p.title_record == record), None)

    @property
    def processes(self) -> tuple[str, ...]:
        return tuple(dict.fromkeys(p.process for p in self.pairs))

    @property
    def targets(self) -> tuple[str, ...]:
        return tuple(dict.fromkeys(p.target for p in self.pairs))

    @property
    def events_file(self) -> ResultFile:
        return self.files["events.dat"]

    @property
    def x_table_file(self) -> ResultFile:
        return self.files["d2sdtetadx.dat"]

    @property
    def ds_table_file(self) -> ResultFile:
        return self.files["dsdteta.dat"]


def _load(text: str) -> Facts:
    raw: dict[str, Any] = json.loads(text)
    records = raw["records"]
    widths = {str(k): int(v) for k, v in records["field_widths"].items()}
    files = {}
    for entry in raw["result_files"]:
        header = tuple(
            HeaderRecord(str(r["kind"]), str(r.get("text", "")), str(r.get("quantity", "")))
            for r in entry["header"]
        )
        files[entry["name"]] = ResultFile(
            str(entry["name"]), int(entry["separator_width"]), header, tuple(entry["row"]), widths
        )
    pairs = tuple(
        Pair(
            iproc=int(p["IPROC"]),
            itarget=int(p["ITARGET"]),
            process=p["process"],
            target=p["target"],
            process_text=p["process_text"],
            description=p["description"],
            title=p["title"],
            title_record=p["title_record"],
            layout=p["layout"],
            tables=tuple(p["tables"]),
            table_records=int(p["table_records"]),
            scale=p.get("scale"),
            first_energy_bin=int(p["first_energy_bin"]),
            energy_points=int(p["energy_points"]),
            fine_angle_grid=bool(p["fine_angle_grid"]),
            angle_bins=int(p["angle_bins"]),
            bin_width=float(p["bin_width"]),
            nucleus=Nucleus(
                int(p["nucleus"]["pdg_id"]), float(p["nucleus"]["mass"]), p["nucleus"]["name"]
            ),
        )
        for p in raw["pairs"]
    )
    return Facts(
        generator_version=raw["generator_version"],
        run_card=str(raw["run_card"]),
        constants=dict(raw["constants"]),
        stream_count=int(raw["streams"]["count"]),
        stream_draws=int(raw["streams"]["draws"]),
        draws_per_trial=int(raw["streams"]["draws_per_trial"]),
        draws_per_accepted_event=int(raw["streams"]["draws_per_accepted_event"]),
        line_width=int(records["line_width"]),
        record_end=str(records["end"]),
        event_record_bytes=int(records["event_record_bytes"]),
        field_widths=widths,
        x_table_limit=float(raw["x_table_limit"]),
        files=files,
        pairs=pairs,
    )


FACTS = _load(package_text("facts.json"))
__version__ = FACTS.generator_version


# ---------------------------------------------------------------- result files


class ResultFileError(Exception):
    """A result file that is not laid out as the generator writes it."""


@dataclasses.dataclass
class Header:
    """What a result file's header says."""

    pair: Optional[Pair]  # None: no title record (a pair outside the four)
    values: dict[str, float]  # by quantity: XMIN, TETA_C, DTETA, SIGMA
    records: int  # header records read


def _number(text: str, what: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise ResultFileError(f"{what}: not a number: {text.strip()!r}") from None
    return value


def parse_header(records: Sequence[str], layout: ResultFile) -> Header:
    """Checks the first records of a result file (without their CR LF) against its layout.

    Raises ResultFileError naming the first record that is not as written.
    """
    pair: Optional[Pair] = None
    values: dict[str, float] = {}
    at = 0
    for record in layout.header:
        if at >= len(records):
            raise ResultFileError(f"{layout.name} ends after record {at}, inside its header")
        line = records[at]
        where = f"{layout.name} record {at + 1}"
        if record.kind == "title":
            pair = FACTS.pair_of_title_record(line)
            if pair is None:
                if line == layout.separator:
                    continue  # no title: the run's pair is not one of the four
                raise ResultFileError(f"{where} is not a run title")
        elif record.kind == "labelled":
            width = layout.field_widths["double"]
            if not line.startswith(record.text) or len(line) != len(record.text) + width:
                raise ResultFileError(f"{where} is not the {record.text.strip()!r} record")
            values[record.quantity] = _number(line[len(record.text):], where)
        elif line != record.text:
            raise ResultFileError(f"{where} is not the header record {record.text!r}")
        at += 1
    return Header(pair, values, at)


def split_row(record: str, layout: ResultFile) -> list[float]:
    """The fields of a table row or an event record, each as a number."""
    if len(record) != layout.row_width:
        raise ResultFileError(
            f"{layout.name}: not a row of {layout.row_width} characters: {record!r}"
        )
    fields: list[float] = []
    at = 0
    for kind in layout.row:
        width = layout.field_widths[kind]
        text = record[at:at + width]
        at += width
        if kind == "integer":
            try:
                fields.append(int(text))
            except ValueError:
                raise ResultFileError(f"{layout.name}: not an integer field: {text!r}") from None
        else:
            value = _number(text, layout.name)
            if not math.isfinite(value):
                raise ResultFileError(f"{layout.name}: a field that is not finite: {text!r}")
            fields.append(value)
    return fields


def read_result_file(path: str, layout: ResultFile) -> tuple[Header, list[list[float]]]:
    """The header and every row of a whole result file."""
    with open(path, "rb") as f:
        data = f.read()
    end = FACTS.record_end.encode()
    lines = data.decode("latin-1").split(FACTS.record_end)
    if data and not data.endswith(end):
        raise ResultFileError(f"{path}: the last record does not end in CR LF")
    if lines and lines[-1] == "":
        lines.pop()
    header = parse_header(lines, layout)
    rows = [split_row(line, layout) for line in lines[header.records:]]
    return header, rows
