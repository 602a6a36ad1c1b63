"""Files: checksums, writes that are whole or absent, fresh files, a diagnostic's first line."""

from __future__ import annotations

import hashlib
import os
import tempfile

from .errors import ScanError, os_error_text


def sha256_of(path: str) -> tuple[int, str]:
    """Size and SHA-256 of a file, read in large blocks."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            digest.update(block)
            size += len(block)
    return size, digest.hexdigest()


def write_atomically(path: str, text: str, durable: bool = True) -> None:
    """Writes TEXT to PATH through a temporary file and a rename.

    PATH then holds the old or the new text, never a part. DURABLE also waits
    until the text is on the disk (fsync), which costs milliseconds; the
    manifest is written durably at the end and before jobs are handed to
    Slurm, in between only atomically. A write that fails (a full disk, a
    folder made read-only) leaves PATH as it was and stops the scan with one
    line that names the file.
    """
    directory = os.path.dirname(path) or "."
    try:
        fd, temp = tempfile.mkstemp(prefix=".tmp-", dir=directory)
    except OSError as e:
        raise ScanError(f"cannot write {path}: {os_error_text(e)}") from None
    try:
        # mkstemp makes the file private; give it the mode a plain new file would get.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            if durable:
                os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException as e:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        if isinstance(e, OSError):
            raise ScanError(f"cannot write {path}: {os_error_text(e)}") from None
        raise


def fresh_file(path: str, text: str = "") -> None:
    """A regular file holding TEXT; a link found there is removed, never followed."""
    if os.path.islink(path):
        os.unlink(path)
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text)


def first_line(text: str) -> str:
    """The first line of TEXT that holds more than blanks, stripped."""
    for line in text.splitlines():
        if line.strip():
            return line.strip()
    return ""


def read_start(path: str, limit: int = 65536) -> str:
    """The first LIMIT bytes of a file as text; empty when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", "replace")
    except OSError:
        return ""
