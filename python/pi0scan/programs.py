"""Finding the programs pi0scan runs: pi0gen and pi0hepmc."""

from __future__ import annotations

import os
import shutil
from typing import Optional

from .errors import Refused


def find_program(name: str, build_folder: str, given: Optional[str],
                 program_dir: Optional[str], missing: str) -> str:
    """The program NAME to run: GIVEN (its --NAME option), else $NAME in capitals, the one beside
    pi0scan, or NAME on PATH.

    PROGRAM_DIR is the folder of the pi0scan command: an installed pi0scan
    sits beside the programs, the one in the build tree beside the folder
    BUILD_FOLDER that holds NAME. MISSING is the refusal when none is found.
    """
    candidates = [given] if given else []
    if not given:
        variable = os.environ.get(name.upper())
        if variable:
            candidates.append(variable)
        if program_dir:
            candidates += [os.path.join(program_dir, name),
                           os.path.join(program_dir, "..", build_folder, name)]
        found = shutil.which(name)
        if found:
            candidates.append(found)
    for candidate in candidates:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.realpath(candidate)
    if given:
        raise Refused(f"--{name}: no executable program at {given}")
    raise Refused(missing)
