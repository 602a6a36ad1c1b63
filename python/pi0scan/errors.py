"""The exceptions that end a scan, and the one-line notes on standard error."""

from __future__ import annotations

import sys

# Exit statuses of pi0scan.
kExitDone = 0
kExitFailed = 1  # a job failed, or the scan could not run
kExitRefused = 2  # the command line or the scan directory was refused; nothing ran
kExitInterrupted = 130


class ScanError(Exception):
    """A problem that stops the scan; the message says what to do."""

    def __init__(self, message: str, status: int = kExitFailed) -> None:
        super().__init__(message)
        self.status = status


class Refused(ScanError):
    """The command line or the scan directory is refused before anything runs."""

    def __init__(self, message: str) -> None:
        super().__init__(message, status=kExitRefused)


class Interrupted(Exception):
    """SIGINT or SIGTERM while pi0scan works."""


def note(message: str) -> None:
    """One line on standard error, naming pi0scan."""
    print(f"pi0scan: {message}", file=sys.stderr, flush=True)


def os_error_text(error: OSError) -> str:
    """What an OSError says, without Python's decoration: the reason alone."""
    return error.strerror or str(error)
