"""pi0gen itself: where it is, which version it is, and the run for the bins' cross-sections."""

from __future__ import annotations

import os
import subprocess
import tempfile
from typing import Optional

from pi0facts import FACTS, Pair, ResultFileError, read_result_file

from .bins import all_bins
from .errors import ScanError, os_error_text
from .files import first_line, fresh_file
from .jobs import Job, kCard, result_file_names
from .programs import find_program

# Random streams (--stream) came with this version.
kStreamsSince = "1.1.0"


def find_pi0gen(given: Optional[str], program_dir: Optional[str]) -> str:
    """The pi0gen to run: --pi0gen, else $PI0GEN, the one beside pi0scan, or pi0gen on PATH."""
    return find_program("pi0gen", "driver", given, program_dir,
                        "pi0gen not found: give --pi0gen PATH or set PI0GEN")


def pi0gen_version(pi0gen: str) -> str:
    """What pi0gen --version answers: 'pi0gen 1.1.0'."""
    try:
        done = subprocess.run([pi0gen, "--version"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
    except OSError as e:
        raise ScanError(f"cannot run {pi0gen}: {os_error_text(e)}") from None
    except subprocess.TimeoutExpired:
        raise ScanError(f"{pi0gen} --version does not answer within a minute") from None
    version = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0 or not version.startswith("pi0gen "):
        raise ScanError(f"{pi0gen} does not answer --version; a pi0gen of version "
                        f"{kStreamsSince} or later is needed for random streams")
    return version


def bin_sigmas(pi0gen: str, pair: Pair, tables: str, xmin: float, dx: float) -> dict[int, float]:
    """dsigma/dtheta of every angle bin of the pair, from one pi0gen run with NEVENT = 0."""
    bins = all_bins(pair)
    layout = FACTS.ds_table_file
    with tempfile.TemporaryDirectory(prefix="pi0scan-sigma-") as work:
        try:
            for name in pair.tables:
                os.symlink(os.path.join(tables, name), os.path.join(work, name))
            card = Job("sigma", pair, bins[0], [], nevent=0).card(xmin, dx)
            fresh_file(os.path.join(work, kCard), card)
            for name in result_file_names():
                fresh_file(os.path.join(work, name))
            done = subprocess.run([pi0gen], cwd=work, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            raise ScanError(f"the run for the cross-sections of the bins cannot start in {work}: "
                            f"{os_error_text(e)}") from None
        if done.returncode != 0:
            diagnostic = first_line(done.stderr.decode("utf-8", "replace"))
            raise ScanError(f"the run for the cross-sections of the bins failed with exit status "
                            f"{done.returncode}: {diagnostic}")
        try:
            _, rows = read_result_file(os.path.join(work, layout.name), layout)
        except (OSError, ResultFileError) as e:
            raise ScanError(f"{layout.name} of the cross-section run cannot be read: {e}") \
                from None
    if len(rows) != len(bins):
        raise ScanError(f"{layout.name} of the cross-section run holds {len(rows)} rows, "
                        f"not {len(bins)}")
    # A row is the bin's angle and its dsigma/dtheta.
    return {b.number: float(row[1]) for b, row in zip(bins, rows)}
