#!/usr/bin/env python3
"""Stand-ins for Slurm's sbatch, squeue and scancel, for the tests of pi0scan's Slurm backend.

    fake_slurm.py STATE sbatch|squeue|scancel ARGS...   as the command would be called
    fake_slurm.py STATE run-array ID                    run an array's tasks (started by sbatch)
    fake_slurm.py STATE release ID                      run a held array's tasks now

install() writes the commands sbatch, squeue and scancel into a folder that
a test puts first on PATH; each calls this file with its state folder
STATE. Every call is recorded in STATE/calls.jsonl (program, arguments,
working directory). STATE/scenario.json says how the cluster answers:

    "sbatch":  "run"      the tasks run one after another, in the background
               "hold"     the tasks stay pending until released or cancelled
               "vanish"   the array is accepted and gone from the queue at once
               "timeout"  every task ends as a time limit would end it, with
                          Slurm's line in its log
               "refuse"   sbatch fails
    "delay":   seconds before "run" starts the first task
    "squeue_failures":  how many squeue calls fail first (a busy controller)

A task runs as Slurm runs a batch task: in --chdir, with its standard
output and error in the file that --output names after Slurm's file-name
pattern rules (expand_pattern), and SLURM_ARRAY_JOB_ID and
SLURM_ARRAY_TASK_ID set (a job without --array is one task without them). A
log that cannot be opened fails the task before its script runs, as slurmd
does.

--dependency=afterany:ID or afterok:ID holds a job until every task of ID
has left the queue; afterok then runs it only if every one of them
completed. A dependency that can no longer be met cancels the job with
--kill-on-invalid-dep=yes and leaves it pending otherwise, as Slurm does.
"""

from __future__ import annotations

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
from typing import Any, Optional

kActive = ("PENDING", "RUNNING")
kFirstJobId = 4001


# ---------------------------------------------------------------- Slurm's file-name patterns


def expand_pattern(pattern: str, cwd: str, array_id: str, task: int, job_name: str) -> str:
    """A batch task's output file from its --output pattern, by Slurm's rules.

    A relative pattern is taken in the working directory, which then is part
    of the pattern. A backslash anywhere turns every replacement off (the
    backslashes are dropped, a doubled one stands for itself). Otherwise %%
    is one %, %A the array's job id, %a the task, %j the task's own job id,
    %x the job name, %u the user, %N the host, %n and %t 0, %s "batch"; a
    number after the % pads a numeric value with zeros; any other letter
    stays as it is, with its %.
    """
    path = pattern if pattern.startswith("/") else os.path.join(cwd, pattern)
    if "\\" in path:
        out, at = [], 0
        while at < len(path):
            if path[at] == "\\":
                if path[at + 1:at + 2] == "\\":
                    out.append("\\")
                    at += 1
            else:
                out.append(path[at])
            at += 1
        return "".join(out)
    values = {
        "A": array_id,
        "a": str(task),
        "j": str(int(array_id) + task),  # task 0: a job without an array
        "J": f"{int(array_id) + task}.batch",
        "x": job_name,
        "u": os.environ.get("USER", "root"),
        "N": socket.gethostname().split(".")[0],
        "n": "0",
        "t": "0",
        "s": "batch",
    }
    out, at = [], 0
    while at < len(path):
        c = path[at]
        if c != "%":
            out.append(c)
            at += 1
            continue
        if path[at + 1:at + 2] == "%":
            out.append("%")
            at += 2
            continue
        end = at + 1
        while end < len(path) and path[end].isdigit():
            end += 1
        width = int(path[at + 1:end]) if end > at + 1 else 0
        letter = path[end:end + 1]
        if letter in values:
            value = values[letter]
            out.append(value.zfill(min(width, 10)) if value.isdigit() else value)
            at = end + 1
        else:
            out.append(path[at:end + 1])
            at = end + 1
    return "".join(out)


# ---------------------------------------------------------------- the state folder


class State:
    def __init__(self, folder: str) -> None:
        self.folder = folder

    def path(self, *names: str) -> str:
        return os.path.join(self.folder, *names)

    def scenario(self) -> dict[str, Any]:
        try:
            with open(self.path("scenario.json"), encoding="utf-8") as f:
                scenario: dict[str, Any] = json.load(f)
                return scenario
        except FileNotFoundError:
            return {}

    def record(self, program: str, args: list[str]) -> None:
        with open(self.path("calls.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"program": program, "args": args, "cwd": os.getcwd()}) + "\n")

    def write(self, text: str, *names: str) -> None:
        path = self.path(*names)
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".part", path)

    def read(self, *names: str) -> Optional[str]:
        try:
            with open(self.path(*names), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def next_id(self) -> str:
        last = self.read("last-id")
        job_id = str(int(last) + 100 if last else kFirstJobId)
        self.write(job_id, "last-id")
        return job_id

    def array(self, array_id: str) -> Optional[dict[str, Any]]:
        text = self.read(array_id, "array.json")
        return None if text is None else dict(json.loads(text))

    def task_state(self, array_id: str, task: int) -> str:
        return self.read(array_id, f"task-{task}") or "PENDING"

    def set_task_state(self, array_id: str, task: int, state: str) -> None:
        self.write(state, array_id, f"task-{task}")


def install(bin_dir: str, state_folder: str) -> None:
    """The commands sbatch, squeue and scancel in BIN_DIR, answering from STATE_FOLDER."""
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(state_folder, exist_ok=True)
    for program in ("sbatch", "squeue", "scancel"):
        path = os.path.join(bin_dir, program)
        words = [sys.executable, os.path.abspath(__file__), state_folder, program]
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec {' '.join(shlex.quote(w) for w in words)} \"$@\"\n")
        os.chmod(path, 0o755)


def calls(state_folder: str, program: Optional[str] = None) -> list[dict[str, Any]]:
    """The recorded calls, of PROGRAM only if given."""
    try:
        with open(os.path.join(state_folder, "calls.jsonl"), encoding="utf-8") as f:
            found = [dict(json.loads(line)) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [c for c in found if program is None or c["program"] == program]


def stop_runners(state_folder: str) -> None:
    """Ends the task runners this fake started that still run (by their process ids)."""
    if not os.path.isdir(state_folder):
        return
    for entry in os.listdir(state_folder):
        try:
            with open(os.path.join(state_folder, entry, "runner.pid"), encoding="ascii") as f:
                pid = int(f.read())
        except (OSError, ValueError):
            continue
        try:
            os.killpg(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


# ---------------------------------------------------------------- the commands


def sbatch(state: State, args: list[str]) -> int:
    scenario = state.scenario()
    if scenario.get("sbatch") == "refuse":
        print("sbatch: error: Batch job submission failed: Invalid partition name",
              file=sys.stderr)
        return 1
    options: dict[str, str] = {}
    at = 0
    while at < len(args) and args[at].startswith("-"):
        name, _, value = args[at].partition("=")
        options[name] = value
        at += 1
    script, script_args = args[at], args[at + 1:]
    if "--array" in options:
        first, last = options["--array"].split("-")
        tasks = list(range(int(first), int(last) + 1))
    else:
        tasks = [0]
    array_id = state.next_id()
    os.makedirs(state.path(array_id))
    with open(script, encoding="utf-8") as f:
        state.write(f.read(), array_id, "script")  # sbatch sends the script, not its path
    kind, _, after = options.get("--dependency", "").partition(":")
    state.write(json.dumps({
        "chdir": options.get("--chdir", os.getcwd()),
        "output": options.get("--output", "slurm-%A_%a.out" if tasks != [0] else "slurm-%j.out"),
        "job_name": options.get("--job-name", "sbatch"),
        "args": script_args,
        "tasks": tasks,
        "dependency": [kind, after] if after else None,
        "kill_on_invalid_dep": options.get("--kill-on-invalid-dep") == "yes",
    }), array_id, "array.json")
    mode = scenario.get("sbatch", "run")
    if mode == "vanish":
        state.write("", array_id, "gone")
    elif mode in ("run", "timeout"):
        runner = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), state.folder, "run-array", array_id],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        state.write(str(runner.pid), array_id, "runner.pid")
    print(array_id)
    return 0


def squeue(state: State, args: list[str]) -> int:
    failures = int(state.read("squeue-failures") or "0")
    if failures < int(state.scenario().get("squeue_failures", 0)):
        state.write(str(failures + 1), "squeue-failures")
        print("squeue: error: slurm_load_jobs error: Socket timed out on send/recv operation",
              file=sys.stderr)
        return 1
    array_id = args[args.index("-j") + 1]
    array = state.array(array_id)
    if array is None or state.read(array_id, "gone") is not None:
        print("slurm_load_jobs error: Invalid job id", file=sys.stderr)
        return 1
    for task in array["tasks"]:
        print(state.task_state(array_id, task))
    return 0


def scancel(state: State, args: list[str]) -> int:
    status = 0
    for array_id in args:
        array = state.array(array_id)
        if array is None:
            print(f"scancel: error: Invalid job id {array_id}", file=sys.stderr)
            status = 1
            continue
        cancel(state, array_id, array)
    return status


def cancel(state: State, array_id: str, array: dict[str, Any]) -> None:
    state.write("", array_id, "cancelled")
    for task in array["tasks"]:
        if state.task_state(array_id, task) in kActive:
            state.set_task_state(array_id, task, "CANCELLED")
    pid = state.read(array_id, "runner.pid")
    if pid and int(pid) != os.getpid():
        try:
            os.killpg(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            pass


def wait_for_dependency(state: State, array_id: str, array: dict[str, Any]) -> bool:
    """Holds the job until its dependency has left the queue; whether it may run."""
    if not array.get("dependency"):
        return True
    kind, after = array["dependency"]
    other = state.array(after)
    while other is not None and state.read(after, "gone") is None and any(
            state.task_state(after, t) in kActive for t in other["tasks"]):
        if state.read(array_id, "cancelled") is not None:
            return False
        time.sleep(0.05)
    met = kind == "afterany" or (
        other is not None and state.read(after, "gone") is None
        and all(state.task_state(after, t) == "COMPLETED" for t in other["tasks"]))
    if met:
        return True
    if array["kill_on_invalid_dep"]:
        cancel(state, array_id, array)
    return False  # pending for ever otherwise: DependencyNeverSatisfied


def run_array(state: State, array_id: str) -> int:
    """The tasks of the array, one after another, as slurmd would run them."""
    array = state.array(array_id)
    if array is None:
        return 1
    scenario = state.scenario()
    time.sleep(float(scenario.get("delay", 0.0)))
    if not wait_for_dependency(state, array_id, array):
        return 0
    for task in array["tasks"]:
        if state.read(array_id, "cancelled") is not None:
            break
        if state.task_state(array_id, task) not in kActive:
            continue
        log = expand_pattern(array["output"], array["chdir"], array_id, task, array["job_name"])
        try:
            out = open(log, "w", encoding="utf-8")
        except OSError as e:
            # slurmd: "Could not open stdout file ...": the task fails unheard.
            state.write(f"could not open {log}: {e.strerror}", array_id, f"error-{task}")
            state.set_task_state(array_id, task, "FAILED")
            continue
        with out:
            if scenario.get("sbatch") == "timeout":
                out.write(f"slurmstepd: error: *** JOB {int(array_id) + task} ON node "
                          "CANCELLED AT 2026-01-01T00:00:00 DUE TO TIME LIMIT ***\n")
                state.set_task_state(array_id, task, "TIMEOUT")
                continue
            state.set_task_state(array_id, task, "RUNNING")
            env = dict(os.environ, SLURM_JOB_ID=str(int(array_id) + task),
                       SLURM_JOB_NAME=array["job_name"])
            if task:
                env.update(SLURM_ARRAY_JOB_ID=array_id, SLURM_ARRAY_TASK_ID=str(task))
            try:
                status = subprocess.run(["/bin/bash", state.path(array_id, "script"),
                                         *array["args"]], cwd=array["chdir"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=out).returncode
            except OSError as e:
                out.write(f"slurmstepd: error: execve(): {e.strerror}\n")
                status = 1
        state.set_task_state(array_id, task, "COMPLETED" if status == 0 else "FAILED")
    return 0


def main(argv: list[str]) -> int:
    state = State(argv[1])
    program, args = argv[2], argv[3:]
    if program in ("sbatch", "squeue", "scancel"):
        state.record(program, args)
    if program == "sbatch":
        return sbatch(state, args)
    if program == "squeue":
        return squeue(state, args)
    if program == "scancel":
        return scancel(state, args)
    if program in ("run-array", "release"):
        return run_array(state, args[0])
    print(f"fake_slurm.py: unknown program {program}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
