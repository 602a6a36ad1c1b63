#!/usr/bin/env python3
"""A stand-in for pi0hepmc's command line, for the tests of pi0scan --export.

    fake_pi0hepmc.py STATE ARGS...     as pi0hepmc would be called

install() writes the command pi0hepmc into a folder; it calls this file with
its state folder STATE. Every call is recorded in STATE/calls.jsonl
(arguments, working directory). STATE/scenario.json says how it answers:

    "parts": false    --help does not offer --parts (a pi0hepmc from before it)
    "fail": TEXT      every export fails with TEXT, exit status 1

It takes the command line pi0hepmc takes:

    pi0hepmc [--hepmc2] [-o FILE] [--parts N [--part K]] [--workers W] [--seed S]
             [--run-order] [--bin-centres] [--quiet] DIR...

and reads a scan directory as pi0hepmc does: its manifest by the names of
pi0facts.scandir, refusing (exit status 1) a scan with a job that is
not done or whose result files are not the recorded ones. What it writes is
no HepMC: a line naming the part, then the scan's event records (the jobs in
the manifest's order), event i (from 0) in part i mod N + 1, so that a test
can tell which events went where. With -o DIR/NAME.EXT part k is
DIR/NAME.k.EXT, k with as many digits as N.
"""

from __future__ import annotations

import hashlib
import json
import os
import shlex
import sys
from typing import Any, Optional

from pi0facts import scandir

kSource = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
kVersion = "pi0hepmc 9.9.9"


def install(bin_dir: str, state_folder: str) -> str:
    """The command pi0hepmc in BIN_DIR, answering from STATE_FOLDER; its path."""
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(state_folder, exist_ok=True)
    path = os.path.join(bin_dir, "pi0hepmc")
    words = [sys.executable, os.path.abspath(__file__), state_folder]
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nexec {' '.join(shlex.quote(w) for w in words)} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def calls(state_folder: str) -> list[dict[str, Any]]:
    """The recorded calls that exported (not --help, --version)."""
    try:
        with open(os.path.join(state_folder, "calls.jsonl"), encoding="utf-8") as f:
            found = [dict(json.loads(line)) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [c for c in found if c["args"][:1] not in (["--help"], ["--version"])]


def part_names(output: str, parts: int) -> list[str]:
    stem, extension = os.path.splitext(output)
    return [f"{stem}.{str(k).zfill(len(str(parts)))}{extension}" for k in range(1, parts + 1)]


class Refusal(Exception):
    pass


def scan_events(folder: str) -> list[str]:
    """The event records of every job of the scan in FOLDER, checked as pi0hepmc checks."""
    with open(os.path.join(folder, scandir.MANIFEST), encoding="utf-8") as f:
        manifest = json.load(f)
    if scandir.foreign(manifest) is not None:
        raise Refusal(f"{folder}: not a scan of manifest format {scandir.FORMAT}")
    jobs = manifest["jobs"]
    unfinished = [name for name, job in jobs.items()
                  if job["status"] != scandir.STATUS_DONE]
    if unfinished:
        raise Refusal(f"{folder}: jobs not done: {', '.join(unfinished)}")
    records: list[str] = []
    for name, job in jobs.items():
        job_dir = os.path.join(folder, scandir.JOBS_FOLDER, name)
        for result, recorded in job["files"].items():
            with open(os.path.join(job_dir, result), "rb") as f:
                data = f.read()
            if (len(data), hashlib.sha256(data).hexdigest()) != \
                    (recorded["size"], recorded["sha256"]):
                raise Refusal(f"{folder}: {name}/{result} is not the file the scan recorded")
        with open(os.path.join(job_dir, "events.dat"), "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        start = next(i for i, line in enumerate(lines) if "EPI0 (MeV)" in line) + 1
        records += [line for line in lines[start:] if line]
    return records


def export(state: str, args: list[str]) -> int:
    scenario = _scenario(state)
    output: Optional[str] = None
    parts: Optional[int] = None
    part: Optional[int] = None
    folders = []
    at = 0
    while at < len(args):
        arg = args[at]
        if arg in ("-o", "--parts", "--part", "--workers", "--seed"):
            value = args[at + 1]
            at += 1
            if arg == "-o":
                output = value
            elif arg == "--parts":
                parts = int(value)
            elif arg == "--part":
                part = int(value)
        elif arg.startswith("-") and arg not in ("--hepmc2", "--run-order", "--bin-centres",
                                                 "--quiet"):
            print(f"pi0hepmc: unknown option {arg}", file=sys.stderr)
            return 2
        elif not arg.startswith("-"):
            folders.append(arg)
        at += 1
    if output is None or not folders:
        print("pi0hepmc: the stand-in needs -o FILE and a directory", file=sys.stderr)
        return 2
    try:
        records = [r for folder in folders for r in scan_events(folder)]
    except (Refusal, OSError, KeyError, ValueError) as e:
        print(f"pi0hepmc: {e}", file=sys.stderr)
        return 1
    if scenario.get("fail"):
        print(f"pi0hepmc: {scenario['fail']}", file=sys.stderr)
        return 1
    count = parts or 1
    names = part_names(output, count) if parts else [output]
    for k, name in enumerate(names, start=1):
        if part is not None and k != part:
            continue
        text = f"part {k} of {count}\n" + "".join(
            r + "\n" for i, r in enumerate(records) if i % count == k - 1)
        with open(name + ".part", "w", encoding="latin-1") as f:
            f.write(text)
        os.replace(name + ".part", name)
    print(f"pi0hepmc: wrote {len(records)} events", file=sys.stderr)
    return 0


def _scenario(state: str) -> dict[str, Any]:
    try:
        with open(os.path.join(state, "scenario.json"), encoding="utf-8") as f:
            scenario: dict[str, Any] = json.load(f)
            return scenario
    except FileNotFoundError:
        return {}


def main(argv: list[str]) -> int:
    state, args = argv[1], argv[2:]
    with open(os.path.join(state, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")
    if args == ["--version"]:
        print(kVersion)
        return 0
    if args == ["--help"]:
        parts = "" if _scenario(state).get("parts") is False else " [--parts N [--part K]]"
        print(f"usage: pi0hepmc [--hepmc2] [-o FILE]{parts} [--quiet] DIR...")
        return 0
    return export(state, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
