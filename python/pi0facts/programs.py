"""Where the Python commands find the programs of the build they run with.

pi0scan runs pi0gen and pi0hepmc, plot-results runs pi0sample; each command
looks for them by this one rule. An installed command lies beside the
programs; the build tree's commands (build/.../pi0scan/) beside the folders
that hold them (build/.../driver/pi0gen, build/.../pi0hepmc/pi0hepmc).
"""

from __future__ import annotations

import os
import shutil
import sys
from typing import Optional

__all__ = ["command_folder", "find_program"]


def command_folder() -> Optional[str]:
    """The folder of the command that started this process, where the programs are looked
    for first; None when Python ran a package itself (python3 -m NAME)."""
    started = sys.argv[0] if sys.argv else ""
    if not started or os.path.basename(started) == "__main__.py" or not os.path.isfile(started):
        return None
    return os.path.dirname(os.path.realpath(started))


def find_program(name: str, build_folder: str, given: Optional[str],
                 program_dir: Optional[str]) -> Optional[str]:
    """The program NAME to run: GIVEN (an option's value), else $NAME in capitals, the one
    beside the command, or NAME on PATH; None when none of them is an executable file.

    PROGRAM_DIR is the folder of the command: an installed command sits
    beside the programs, the one in the build tree beside the folder
    BUILD_FOLDER that holds NAME.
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
    return None
