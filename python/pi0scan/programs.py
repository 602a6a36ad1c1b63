"""Finding the programs pi0scan runs: pi0gen and pi0hepmc."""

from __future__ import annotations

from typing import Optional

from pi0facts import programs

from .errors import Refused


def find_program(name: str, build_folder: str, given: Optional[str],
                 program_dir: Optional[str], missing: str) -> str:
    """The program NAME to run, by the rule of ``pi0facts.programs``: GIVEN (its --NAME
    option), else $NAME in capitals, the one beside pi0scan, or NAME on PATH.

    MISSING is the refusal when none is found.
    """
    found = programs.find_program(name, build_folder, given, program_dir)
    if found is not None:
        return found
    if given:
        raise Refused(f"--{name}: no executable program at {given}")
    raise Refused(missing)
