"""The scan directory that pi0scan writes and pi0hepmc and the pictures read, described once.

``manifest.schema.json`` beside this file is the manifest's description:
its keys, their types, which are required, and the names of the manifest
file and of the jobs' folder. Every reader validates a manifest against it
(pi0hepmc too, with the same file built into it) and then checks what a
schema cannot say: that the jobs are exactly those of the scan's
definition, each as the definition has it, and that every angle is the
centre of an angle bin of the pair of its process. A manifest that fails is
refused in one line that names the key (``definition.jobs[2].nevent``).

The schema's root is the format that pi0scan writes (FORMAT); the formats
before it that are still read (EARLIER_FORMATS, format 2: a scan of one
process) are described under its ``x-earlier-formats``. A manifest is
validated against the description of its own format; ``current`` gives a
manifest of an earlier format in the shape of the current one, for readers
that read one shape.
"""

from __future__ import annotations

import json
import math
import re
from typing import Any, Optional

from . import FACTS, angle_bin, package_text

__all__ = [
    "EARLIER_FORMATS",
    "FORMAT",
    "JOBS_FOLDER",
    "MANIFEST",
    "SCHEMA",
    "STATUS_DONE",
    "TOOL",
    "ManifestError",
    "check_manifest",
    "current",
    "foreign",
    "parse",
    "validate",
]

SCHEMA: dict[str, Any] = json.loads(package_text("manifest.schema.json"))
MANIFEST: str = SCHEMA["x-manifest"]  # the manifest's file name at the scan's root
JOBS_FOLDER: str = SCHEMA["x-jobs-folder"]  # the folder of the jobs' folders
STATUS_DONE: str = SCHEMA["x-status-done"]  # a job that ended with complete results
TOOL: str = SCHEMA["properties"]["tool"]["const"]
FORMAT: int = SCHEMA["properties"]["format"]["const"]  # the format pi0scan writes
# The earlier formats still read, each with its description (a node of the schema).
EARLIER_FORMATS: dict[int, dict[str, Any]] = {
    int(number): SCHEMA["$defs"][ref.rsplit("/", 1)[-1]]
    for number, ref in SCHEMA.get("x-earlier-formats", {}).items()
}

# A bin centre as a card writes it lies this close to the centre the generator computes.
kCentreTolerance = 1e-9


class ManifestError(ValueError):
    """A manifest that is not as pi0scan writes it: KEY names where, the message what."""

    def __init__(self, key: str, what: str) -> None:
        super().__init__(f"{key}: {what}" if key else what)
        self.key = key


def _kind(value: Any) -> str:
    """The JSON type of VALUE, as a schema names it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    return "array" if isinstance(value, list) else "object"


def _article(kind: str) -> str:
    return "null" if kind == "null" else ("an " if kind[0] in "aeiou" else "a ") + kind


def _child(path: str, key: str) -> str:
    return f"{path}.{key}" if path else key


def _resolve(schema: dict[str, Any]) -> dict[str, Any]:
    """The schema a node stands for: its $ref followed into $defs (a node with a $ref holds
    nothing else)."""
    while "$ref" in schema:
        schema = SCHEMA["$defs"][schema["$ref"].rsplit("/", 1)[-1]]
    return schema


def _check(value: Any, schema: dict[str, Any], path: str) -> None:
    """Raises ManifestError for the first place where VALUE does not fit SCHEMA."""
    schema = _resolve(schema)
    kind = _kind(value)
    if "type" in schema:
        allowed = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if kind not in allowed and not (kind == "integer" and "number" in allowed):
            raise ManifestError(path, f"is {_article(kind)}, not "
                                f"{' or '.join(_article(k) for k in allowed)}")
    if "const" in schema and (value != schema["const"] or kind != _kind(schema["const"])):
        raise ManifestError(path, f"is {json.dumps(value)}, not {json.dumps(schema['const'])}")
    if "enum" in schema and value not in schema["enum"]:
        raise ManifestError(path, f"is {json.dumps(value)}, not one of "
                            f"{', '.join(json.dumps(v) for v in schema['enum'])}")
    if kind == "string" and "pattern" in schema and not re.search(schema["pattern"], value):
        raise ManifestError(path, f"{json.dumps(value)} is not {schema.get('x-what', 'valid')}")
    if kind in ("integer", "number"):
        low, high = schema.get("minimum"), schema.get("maximum")
        if (low is not None and value < low) or (high is not None and value > high):
            raise ManifestError(path, f"{value} is outside {low} to {high}"
                                if high is not None else f"{value} is below {low}")
    if "oneOf" in schema:
        _one_of(value, schema["oneOf"], path)
    if kind == "array" and "items" in schema:
        for at, item in enumerate(value):
            _check(item, schema["items"], f"{path}[{at}]")
    if kind == "object":
        _check_object(value, schema, path)


def _one_of(value: Any, forms: list[dict[str, Any]], path: str) -> None:
    """VALUE fits exactly one of FORMS; else the error of the form it came nearest to."""
    errors = []
    for form in forms:
        try:
            _check(value, form, path)
        except ManifestError as error:
            errors.append((_closeness(value, form, error), error))
    if len(errors) == len(forms):
        raise max(errors, key=lambda e: e[0])[1]
    if len(forms) - len(errors) > 1:
        raise ManifestError(path, "fits more than one of its forms")


def _closeness(value: Any, form: dict[str, Any], error: ManifestError) -> tuple[int, int]:
    """How near VALUE came to FORM: the form meant is the one whose required keys it holds,
    then the one it failed deepest inside."""
    required = _resolve(form).get("required", ())
    held = sum(1 for key in required if key in value) if isinstance(value, dict) else 0
    return held, len(error.key)


def _check_object(value: dict[str, Any], schema: dict[str, Any], path: str) -> None:
    for key in schema.get("required", ()):
        if key not in value:
            raise ManifestError(_child(path, key), "missing")
    for key, needed in schema.get("dependentRequired", {}).items():
        for other in needed if key in value else ():
            if other not in value:
                raise ManifestError(_child(path, other), f"missing beside '{key}'")
    properties = schema.get("properties", {})
    extra = schema.get("additionalProperties", True)
    for key, item in value.items():
        if key in properties:
            _check(item, properties[key], _child(path, key))
        elif extra is False:
            raise ManifestError(_child(path, key), "is no key of a manifest")
        elif isinstance(extra, dict):
            _check(item, extra, _child(path, key))


def _description(raw: Any) -> dict[str, Any]:
    """The description of RAW's format: the schema's root, or an earlier format's."""
    number = raw.get("format") if isinstance(raw, dict) else None
    if isinstance(number, int) and not isinstance(number, bool) and number in EARLIER_FORMATS:
        return EARLIER_FORMATS[number]
    return SCHEMA


def validate(raw: Any) -> None:
    """Raises ManifestError where RAW (a parsed manifest) does not fit the description of its
    format."""
    _check(raw, _description(raw), "")


def _bin_centre(pair: Any, text: str, key: str) -> None:
    """Refuses an angle that is not the centre of an angle bin of the pair."""
    value = float(text)
    found = angle_bin(pair, value) if math.isfinite(value) else None
    if found is None or abs(found.centre - value) > kCentreTolerance:
        raise ManifestError(key, f"{text} is not the centre of an angle bin of the scan's pair")


def current(raw: dict[str, Any]) -> dict[str, Any]:
    """A valid manifest in the shape of the current format, its "format" kept: a format-2
    manifest (one process) with its process in a list of processes, on every job and every bin
    left out, its shared total split in proportion, and no cells drawn empty."""
    if raw.get("format") == FORMAT:
        return raw
    old = raw["definition"]
    process = old["process"]
    events = dict(old["events"])
    if "total" in events:
        events = {"total": events.pop("total"), "split": "proportional", **events}
    definition = {
        "target": old["target"],
        "processes": [{"process": process, "xmin": old["xmin"], "dx": old["dx"]}],
        "tables": old["tables"],
        "events": events,
        "random": old["random"],
        "jobs": [{"name": j["name"], "process": process,
                  **{k: v for k, v in j.items() if k != "name"}}
                 for j in old["jobs"]],
        "empty": [],
    }
    upgraded = {key: value for key, value in raw.items()}
    upgraded["definition"] = definition
    upgraded["left_out"] = [{"process": process, **entry} for entry in raw["left_out"]]
    upgraded["jobs"] = {name: {"name": record["name"], "process": process,
                               **{k: v for k, v in record.items() if k != "name"}}
                        for name, record in raw["jobs"].items()}
    return upgraded


def _pair_of(definition: dict[str, Any], process: int, key: str) -> Any:
    pair = FACTS.pair(process, definition["target"])
    if pair is None:
        raise ManifestError(key, f"{process} and target {definition['target']} are none of the "
                            "generator's pairs")
    return pair


def check_manifest(raw: dict[str, Any]) -> None:
    """What a schema cannot say, of a manifest that fits the description of its format: its
    processes are distinct, in the order of their codes, each with the target one of the
    generator's pairs; its angles are centres of the angle bins of their process's pair; and
    its jobs are exactly the definition's, each with the definition's process, angle, events
    and random numbers."""
    if raw.get("format") != FORMAT:
        old = raw["definition"]
        _pair_of(old, old["process"], "definition.process")
        raw = current(raw)
    definition = raw["definition"]
    pairs: dict[int, Any] = {}
    for at, entry in enumerate(definition["processes"]):
        key = f"definition.processes[{at}].process"
        if pairs and entry["process"] <= max(pairs):
            raise ManifestError(key, f"{entry['process']} is not after the processes before it "
                                "(each once, in the order of their codes)")
        pairs[entry["process"]] = _pair_of(definition, entry["process"], key)
    if not pairs:
        raise ManifestError("definition.processes", "is empty: a scan has a process")

    def pair_of(process: int, key: str) -> Any:
        if process not in pairs:
            raise ManifestError(key, f"{process} is none of the scan's processes")
        return pairs[process]

    events = definition["events"]
    if "split" in events and events["split"] == "multinomial" and "min_per_bin" in events:
        raise ManifestError("definition.events.min_per_bin", "belongs to a proportional split")
    counter = definition["random"]["generator"] == "counter"
    defined: dict[str, tuple[int, dict[str, Any]]] = {}
    for at, job in enumerate(definition["jobs"]):
        key = f"definition.jobs[{at}]"
        if job["name"] in defined:
            raise ManifestError(f"{key}.name", f"{job['name']} is defined twice")
        defined[job["name"]] = (at, job)
        _bin_centre(pair_of(job["process"], f"{key}.process"), job["theta"], f"{key}.theta")
        if ("seed" in job["random"]) != counter:
            raise ManifestError(f"{key}.random", "is not of the scan's generator")
        if counter and job["random"]["seed"] != definition["random"]["seed"]:
            raise ManifestError(f"{key}.random.seed", "is not the scan's seed")
    for at, cell in enumerate(definition["empty"]):
        key = f"definition.empty[{at}]"
        _bin_centre(pair_of(cell["process"], f"{key}.process"), cell["theta"], f"{key}.theta")
    for at, left in enumerate(raw["left_out"]):
        key = f"left_out[{at}]"
        _bin_centre(pair_of(left["process"], f"{key}.process"), left["theta"], f"{key}.theta")
    records = raw["jobs"]
    for name, record in records.items():
        if name not in defined:
            raise ManifestError(f"jobs.{name}", "is no job of the scan's definition")
        at, job = defined[name]
        for field in ("name", "process", "theta", "nevent", "random"):
            if record[field] != job[field]:
                raise ManifestError(f"jobs.{name}.{field}", f"is {json.dumps(record[field])}, but "
                                    f"definition.jobs[{at}] has {json.dumps(job[field])}")
        if record["status"] == STATUS_DONE and "files" not in record:
            raise ManifestError(f"jobs.{name}.files", f"missing for a job that is {STATUS_DONE}")
    missing = [name for name in defined if name not in records]
    if missing:
        raise ManifestError("jobs", f"no record of {missing[0]}, a job of the scan's definition"
                            + (f" (and {len(missing) - 1} more)" if len(missing) > 1 else ""))


def parse(text: str) -> dict[str, Any]:
    """The manifest in TEXT, validated and checked, in the shape of the current format
    (``current``); raises ManifestError naming what is wrong."""
    try:
        raw = json.loads(text)
    except ValueError as error:
        raise ManifestError("", f"is not JSON ({error})") from None
    except RecursionError:
        raise ManifestError("", "is not JSON: it is nested deeper than any manifest") from None
    why = foreign(raw)
    if why is not None:
        raise ManifestError("", why)
    validate(raw)
    check_manifest(raw)
    return current(raw)


def foreign(raw: Any) -> Optional[str]:
    """Why RAW is not a manifest of this format of pi0scan's at all, before its keys are
    read; None when it is."""
    if not isinstance(raw, dict) or raw.get("tool") != TOOL:
        return f"was not written by {TOOL}"
    number = raw.get("format")
    if isinstance(number, bool) or (number != FORMAT and number not in EARLIER_FORMATS):
        return f"has format {json.dumps(number)}; this one reads {_formats_read()}"
    return None


def _formats_read() -> str:
    """'formats 2 and 3', or 'format 3'."""
    numbers = sorted([*EARLIER_FORMATS, FORMAT])
    if len(numbers) == 1:
        return f"format {numbers[0]}"
    return f"formats {', '.join(map(str, numbers[:-1]))} and {numbers[-1]}"
