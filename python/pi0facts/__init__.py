"""The facts the Python tools share with the generator, its model's rules, and a reader of its
result files.

Everything here comes from ``facts.json`` beside this file, which the
generator's own ``print_facts`` writes from the C++ description of the
selection pairs, the model and the result files (a test fails when the two
differ). No label, title, table name or constant of the generator is typed
here. The few rules of the model that Python evaluates (the slot and the
angle bin of an angle, the energy bin of an elasticity, the cross-section of
an angle bin) mirror the C++ ones in xsec/model.h step by step, and the test
test_model_rules runs both over one table of cases.
"""

from __future__ import annotations

import dataclasses
import importlib.resources
import json
import math
from typing import Any, Optional, Sequence

__all__ = [
    "FACTS",
    "AngleBin",
    "__version__",
    "angle_bin",
    "angle_slot",
    "bin_cross_section",
    "energy_bin",
    "job_key",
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
class AngleBin:
    """An angle bin of a pair's grid, as the generator chooses it: its number (from 1), its
    centre TETA_C and half-width DTETA in degrees, and the slots of the grid it spans."""

    number: int
    centre: float
    half_width: float
    first_slot: int
    last_slot: int

    @property
    def low(self) -> float:
        return self.centre - self.half_width

    @property
    def high(self) -> float:
        return self.centre + self.half_width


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
    angle_bin_table: tuple[AngleBin, ...]  # every angle bin of the grid, in order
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
    job_key_shifts: tuple[int, int]  # of IPROC and ITARGET in a scan's job key
    limits: dict[str, int]  # pi0gen_threads, pi0hepmc_parts: the most each program takes
    # The suffixes of an event file that pi0hepmc writes compressed (".gz", ".zst").
    event_file_compressions: tuple[str, ...]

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
            angle_bin_table=tuple(
                AngleBin(int(b["number"]), float(b["TETA_C"]), float(b["DTETA"]),
                         int(b["first_slot"]), int(b["last_slot"]))
                for b in p["angle_bin_table"]),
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
        job_key_shifts=(int(raw["job_key"]["process_shift"]),
                        int(raw["job_key"]["target_shift"])),
        limits={str(k): int(v) for k, v in raw["limits"].items()},
        event_file_compressions=tuple(str(s) for s in raw["event_file_compressions"]),
    )


FACTS = _load(package_text("facts.json"))
__version__ = FACTS.generator_version


# ---------------------------------------------------------------- the model's rules


def angle_slot(teta: float) -> int:
    """The slot of the grid that holds the polar angle TETA (degrees), from 1.

    As pi0gen: trunc(TETA / slot width) + 1, a true division in double
    precision, since its rounding decides the slot of an angle on an edge
    (0.3 degrees lies in slot 3). Python's float is an IEEE double and int()
    truncates toward zero.
    """
    return int(teta / FACTS.constants["slot_width"]) + 1


def angle_bin(pair: Pair, teta: float) -> Optional[AngleBin]:
    """The angle bin of the pair's grid that pi0gen runs at for TETA; None outside the tables."""
    slot = angle_slot(teta)
    return next((b for b in pair.angle_bin_table if b.first_slot <= slot <= b.last_slot), None)


def energy_bin(x: float) -> int:
    """The grid's energy bin of the elasticity X: multiply, divide, add one, truncate."""
    constants = FACTS.constants
    return math.trunc(constants["E_GAMMA"] * x / constants["E_BIN"] + 1.0)


def bin_cross_section(SIGMA: float, DTETA: float) -> float:
    """The cross-section of an angle bin in microbarn: dsigma/dtheta SIGMA (microbarn per
    radian) times the full width 2 DTETA (degrees) in radians, in this order, exact pi."""
    return SIGMA * 2.0 * DTETA * math.pi / 180.0


def job_key(pair: Pair, bin_number: int) -> int:
    """The counter-based generator's key of angle bin BIN_NUMBER of the pair in a scan."""
    process, target = FACTS.job_key_shifts
    return (pair.iproc << process) + (pair.itarget << target) + bin_number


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
