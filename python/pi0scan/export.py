"""The export of a scan's sample by pi0hepmc: the program, its command, its files, and whether
an earlier export is still up to date.

pi0hepmc reads the scan directory itself (its manifest and the jobs' result
files) and refuses a scan with a job that is not done. It runs in the scan
directory with the directory given as ".", on this machine as in a Slurm
task, so that the two write the same files.
"""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys
from typing import Optional, Sequence

from pi0facts import FACTS

from .config import ExportChoice
from .errors import Interrupted, Refused, ScanError, os_error_text
from .manifest import ExportRecord, ExportStatus, ScanDirectory, now
from .programs import find_program
from .values import plural

# The option of pi0hepmc that writes a sample in parts.
kPartsOption = "--parts"


@dataclasses.dataclass(frozen=True)
class ExportPlan:
    """The export asked for, and the pi0hepmc that writes it."""

    choice: ExportChoice
    pi0hepmc: str
    version: str  # its --version line


def find_pi0hepmc(given: Optional[str], program_dir: Optional[str]) -> str:
    """The pi0hepmc to run: --pi0hepmc, else $PI0HEPMC, the one beside pi0scan, or on PATH."""
    return find_program("pi0hepmc", "pi0hepmc", given, program_dir,
                        "--export: pi0hepmc not found: give --pi0hepmc PATH or set PI0HEPMC")


def _ask(pi0hepmc: str, option: str) -> str:
    """What pi0hepmc answers to OPTION (--version, --help) on standard output."""
    try:
        done = subprocess.run([pi0hepmc, option], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)
    except OSError as e:
        raise ScanError(f"cannot run {pi0hepmc}: {os_error_text(e)}") from None
    except subprocess.TimeoutExpired:
        raise ScanError(f"{pi0hepmc} {option} does not answer within a minute") from None
    if done.returncode != 0:
        raise ScanError(f"{pi0hepmc} {option} fails with exit status {done.returncode}")
    return done.stdout.decode("utf-8", "replace")


def pi0hepmc_version(pi0hepmc: str, choice: ExportChoice) -> str:
    """pi0hepmc's --version line; refuses one that cannot write the parts asked for."""
    version = _ask(pi0hepmc, "--version").strip()
    if not version.startswith("pi0hepmc "):
        raise ScanError(f"{pi0hepmc} does not answer --version as pi0hepmc does")
    if choice.parts is not None and kPartsOption not in _ask(pi0hepmc, "--help"):
        raise Refused(f"--export-parts: {pi0hepmc} ({version}) does not write parts "
                      f"({kPartsOption}); a later pi0hepmc is needed")
    return version


def export_files(choice: ExportChoice) -> list[str]:
    """The files an export writes: FILE, or for N parts FOLDER/NAME.k.EXT (k from 1, with as
    many digits as N); the suffix of a compression stays at the end (NAME.k.EXT.zst)."""
    if choice.parts is None:
        return [choice.file]
    compressed = next((s for s in FACTS.event_file_compressions
                       if len(choice.file) > len(s) and choice.file.endswith(s)), "")
    stem, extension = os.path.splitext(choice.file[:len(choice.file) - len(compressed)])
    digits = len(str(choice.parts))
    return [f"{stem}.{k:0{digits}d}{extension}{compressed}" for k in range(1, choice.parts + 1)]


def pi0hepmc_arguments(choice: ExportChoice, part: Optional[int] = None) -> list[str]:
    """pi0hepmc's arguments for the export (or for its part PART alone), run in the scan."""
    arguments = []
    if choice.parts is not None:
        arguments += [kPartsOption, str(choice.parts)]
        if part is not None:
            arguments += ["--part", str(part)]
    return arguments + ["-o", choice.file, "."]


def newest_result(scan: ScanDirectory, names: Sequence[str]) -> float:
    """When the newest result file of the jobs NAMES was last written."""
    newest = 0.0
    for name in names:
        for result in FACTS.files:
            try:
                newest = max(newest, os.stat(os.path.join(scan.job_dir(name), result)).st_mtime)
            except OSError:
                continue
    return newest


def stale_reason(scan: ScanDirectory, choice: ExportChoice,
                 names: Sequence[str]) -> Optional[str]:
    """Why the export must be written (again); None when the last one is up to date.

    Up to date: the last export went to the same file in as many parts and
    ended well, and every file it wrote is still there and newer than every
    job's results.
    """
    record = scan.manifest.export
    if record is None or record.status != ExportStatus.DONE:
        return "not yet exported"
    if (record.file, record.parts) != (choice.file, choice.parts):
        return "exported before to another file or in other parts"
    files = export_files(choice)
    newest = newest_result(scan, names)
    for path in files:
        try:
            written = os.stat(path).st_mtime
        except OSError:
            return f"{path} is missing"
        if written < newest:
            return f"{path} is older than the jobs' results"
    return None


def run_local_export(scan: ScanDirectory, choice: ExportChoice, pi0hepmc: str,
                     version: str) -> ExportRecord:
    """pi0hepmc on this machine, its standard error passed on; the export's record.

    Raises Interrupted (after pi0hepmc has ended) when pi0scan is.
    """
    record = ExportRecord(choice.file, choice.parts, ExportStatus.FAILED, version)
    command = [pi0hepmc, *pi0hepmc_arguments(choice)]
    try:
        process = subprocess.Popen(command, cwd=scan.path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError as e:
        record.diagnostic = f"cannot start {pi0hepmc}: {os_error_text(e)}"
        record.finished = now()
        return record
    said: list[str] = []
    assert process.stderr is not None
    try:
        for raw in process.stderr:
            line = raw.decode("utf-8", "replace")
            sys.stderr.write(line)
            sys.stderr.flush()
            if line.strip():
                said.append(line.strip())
        status = process.wait()
    except (KeyboardInterrupt, Interrupted):
        process.terminate()  # pi0hepmc leaves no part of a file behind
        process.wait()
        record.status = ExportStatus.INTERRUPTED
        record.finished = now()
        scan.manifest.export = record
        raise Interrupted() from None
    record.finished = now()
    status = 128 - status if status < 0 else status
    if status == 0:
        missing = [f for f in export_files(choice) if not os.path.isfile(f)]
        if missing:
            record.diagnostic = f"pi0hepmc ended well but did not write {', '.join(missing)}"
        else:
            record.status = ExportStatus.DONE
    else:
        record.diagnostic = (f"pi0hepmc failed with exit status {status}: "
                             f"{said[-1] if said else 'no diagnostic'}")
    return record


def describe_export(choice: ExportChoice) -> str:
    """The export's files for a message: 'carbon.hepmc3', or '4 parts, carbon.1.hepmc3 to ...'."""
    files = export_files(choice)
    if choice.parts is None:
        return files[0]
    if len(files) == 1:
        return f"1 part, {files[0]}"
    return f"{plural(len(files), 'part')}, {files[0]} to {files[-1]}"
