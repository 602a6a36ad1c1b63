"""The layout of a scan directory as other programs read it, from scan_layout.json.

pi0scan writes its manifest with these names, and pi0hepmc reads scan
directories with the same names (its build turns the file into a C++
header). The file lies beside this package's folder, in the source tree
(pi0scan/scan_layout.json) as in an installation (share/pi0gen/python).
No name it holds is typed anywhere else in pi0scan.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Any

from . import package_text


@dataclasses.dataclass(frozen=True)
class Keys:
    """The keys of the manifest, each as the file names it."""

    tool: str
    format: str
    definition: str
    jobs: str
    left_out: str
    process: str
    target: str
    xmin: str
    dx: str
    random: str
    generator: str
    seed: str
    job_key: str
    first: str
    count: str
    stream: str
    first_stream: str
    stream_step: str
    name: str
    status: str
    theta: str
    card: str
    pi0gen: str
    files: str
    size: str
    sha256: str
    reason: str


@dataclasses.dataclass(frozen=True)
class ScanLayout:
    manifest: str  # the manifest's file name at the scan's root
    jobs_folder: str  # the folder of the job folders
    tool: str  # the manifest's "tool"
    format: int  # the manifest's "format"
    keys: Keys
    counter: str  # the name of the counter-based generator
    legacy: str  # the name of the legacy sequence
    status_done: str  # the status of a job that ended with complete results


def _load(text: str) -> ScanLayout:
    raw: dict[str, Any] = json.loads(text)
    return ScanLayout(
        manifest=str(raw["manifest"]),
        jobs_folder=str(raw["jobs_folder"]),
        tool=str(raw["tool"]),
        format=int(raw["format"]),
        keys=Keys(**{k: str(v) for k, v in raw["keys"].items()}),
        counter=str(raw["generators"]["counter"]),
        legacy=str(raw["generators"]["legacy"]),
        status_done=str(raw["status_done"]),
    )


LAYOUT = _load(package_text("scan_layout.json"))
KEYS = LAYOUT.keys
