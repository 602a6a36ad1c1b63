"""The pi0scan command: the order of the steps, the exit status, the end by signal."""

from __future__ import annotations

import os
import signal
import sys
from types import FrameType
from typing import Optional, Sequence

from pi0facts import Pair
from pi0facts.programs import command_folder

from .backends import make_backend
from .backends.slurm import adopt_submitted, refuse_running_arrays
from .collect import collect
from .config import ScanConfig, parse_arguments, validate, with_definition
from .definition import DefinedJob, EmptyCell, ProcessDefinition, ScanDefinition, Tables
from .errors import (Interrupted, Refused, ScanError, kExitDone, kExitFailed, kExitInterrupted,
                     note, os_error_text)
from .export import (ExportPlan, describe_export, find_pi0hepmc, pi0hepmc_version,
                     stale_reason)
from .files import sha256_of
from .jobs import Job, JobRecord, JobStatus, is_finished, prepare_job
from .manifest import ExportStatus, ScanDirectory, kJobs
from .pi0gen import bin_sigmas, find_pi0gen, pi0gen_version
from .plan import assign_events, assign_random, make_all_jobs
from .progress import Progress, failure_text
from .summary import StandardOutputError, left_out_line, show_summary, write_summary
from .values import card_number, plural


def check_tables(tables: str, pairs: Sequence[Pair]) -> tuple[str, dict[str, str]]:
    """The real path of the tables' folder and the SHA-256 of every table the pairs read."""
    folder = os.path.realpath(tables)
    if not os.path.isdir(folder):
        raise Refused(f"--tables: no such folder: {tables}")
    sums = {}
    for pair, name in ((pair, name) for pair in pairs for name in pair.tables):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            raise Refused(f"--tables: {name} missing in {folder} "
                          f"({pair.description} needs {', '.join(pair.tables)})")
        try:
            sums[name] = sha256_of(path)[1]
        except OSError as e:
            raise Refused(f"--tables: {path} cannot be read: {os_error_text(e)}") from None
    return folder, sums


def scan_definition(config: ScanConfig, tables: str, table_sums: dict[str, str],
                    jobs: Sequence[Job], empty: Sequence[EmptyCell]) -> ScanDefinition:
    defined = []
    for job in jobs:
        if job.random is None:
            raise ScanError(f"{job.name} has no random numbers")
        defined.append(DefinedJob(job.name, job.pair.iproc, job.bin.text, job.nevent,
                                  job.random))
    return ScanDefinition(
        target=config.target,
        processes=tuple(ProcessDefinition(c.pair.iproc, card_number(c.xmin), card_number(c.dx))
                        for c in config.choices),
        tables=Tables(tables, config.copy_tables, table_sums),
        events=config.events,
        random=config.random,
        jobs=tuple(defined),
        empty=tuple(empty),
    )


def record_jobs(scan: ScanDirectory, config: ScanConfig, jobs: Sequence[Job]) -> None:
    """Every job of this invocation in the manifest: new ones added, known ones updated."""
    records = scan.manifest.jobs
    choices = {c.pair.iproc: c for c in config.choices}
    for job in jobs:
        if job.random is None:
            raise ScanError(f"{job.name} has no random numbers")
        choice = choices[job.pair.iproc]
        card = job.card(choice.xmin, choice.dx)
        record = records.get(job.name)
        if record is None:
            record = JobRecord(job.name, job.pair.iproc, JobStatus.NEW, job.bin.text, job.angles,
                               job.nevent, job.random, card)
            records[job.name] = record
        else:
            record.theta, record.angles, record.nevent = job.bin.text, job.angles, job.nevent
            record.random, record.card = job.random, card
        if job.share_sigma is not None:
            record.share_dsigma_dtheta = job.share_sigma


def jobs_to_run(scan: ScanDirectory, config: ScanConfig, jobs: Sequence[Job],
                tables: str) -> list[JobRecord]:
    """The jobs that are not done, with their folders made ready; finished ones are skipped."""
    to_run = []
    for job in jobs:
        record = scan.manifest.jobs[job.name]
        done, why = is_finished(scan.job_dir(job.name), record, config.verify)
        if done:
            continue
        if why:
            note(f"{job.name} runs again: {why}")
        if not os.path.isdir(scan.job_dir(job.name)):
            record.prepared = False
        prepare_job(scan.file(kJobs), scan.job_dir(job.name), record, job.pair, tables,
                    config.copy_tables)
        record.status = JobStatus.NEW
        to_run.append(record)
    return to_run


def export_plan(config: ScanConfig, program_dir: Optional[str]) -> Optional[ExportPlan]:
    """The export asked for and the pi0hepmc to write it; None without --export."""
    if config.export is None:
        return None
    pi0hepmc = find_pi0hepmc(config.pi0hepmc, program_dir)
    return ExportPlan(config.export, pi0hepmc, pi0hepmc_version(pi0hepmc, config.export))


def main(argv: Sequence[str], program_dir: Optional[str] = None) -> int:
    """One scan; the exit status. Raises ScanError for what stops it."""
    given = parse_arguments(argv)
    if given.collect_step is not None:
        return collect(given.scandir, given.collect_step)
    scan = ScanDirectory(given.scandir)
    if given.resume:
        earlier = scan.to_resume()
        given = with_definition(given, earlier.definition,
                                [(b.process, b.theta) for b in earlier.left_out])
    config = validate(given)
    pi0gen = find_pi0gen(config.pi0gen, program_dir)
    version = pi0gen_version(pi0gen)
    export = export_plan(config, program_dir)
    tables, table_sums = check_tables(config.tables, [c.pair for c in config.choices])
    sigmas = {(c.pair.iproc, number): value for c in config.choices
              for number, value in bin_sigmas(pi0gen, c.pair, tables, c.xmin, c.dx).items()}
    bins, left_out, empty = assign_events(config, make_all_jobs(config), sigmas)
    jobs = assign_random(config, bins)
    definition = scan_definition(config, tables, table_sums, jobs, empty)
    scan.open(definition, config.fresh, config.resume, refuse_running_arrays)
    scan.manifest.left_out = left_out

    record_jobs(scan, config, jobs)
    scan.save()
    export_record = scan.manifest.export
    if (any(r.status == JobStatus.SUBMITTED for r in scan.manifest.jobs.values())
            or (export_record is not None and export_record.status == ExportStatus.SUBMITTED)):
        adopt_submitted(scan, version)

    to_run = jobs_to_run(scan, config, jobs, tables)
    scan.save()
    skipped = len(jobs) - len(to_run)
    if skipped:
        note(f"{skipped} of {len(jobs)} jobs already done, skipped")

    interrupted = False
    exported = False  # an export was made (or tried) by this invocation
    backend = make_backend(config, pi0gen, version, export)
    if config.prepare_only:
        note(f"prepared {len(to_run)} jobs in {scan.file(kJobs)}; nothing run (--prepare-only)")
    elif to_run:
        events = sum(r.events for r in to_run)
        note(f"running {plural(len(to_run), 'job')} ({events} events) with {version} "
             f"on {backend.where(len(to_run))}")
        progress = Progress(scan, len(to_run), events)
        interrupted = backend.run(scan, to_run, progress)
        exported = backend.exports_with_jobs
        progress.finish()

    names = [job.name for job in jobs]
    records = scan.manifest.jobs
    failed = [records[name] for name in names if records[name].status == JobStatus.FAILED]
    if export is not None and not interrupted and not exported and not failed:
        reason = stale_reason(scan, export.choice, names)
        if reason is None:
            note(f"the export to {describe_export(export.choice)} is up to date with the jobs; "
                 "not written again")
            export = None  # nothing more to say of it
        else:
            note(f"exporting ({reason}) to {describe_export(export.choice)} with "
                 f"{export.version}")
            interrupted = backend.export(scan, export, Progress(scan, 0, 0))
            exported = True

    summary = write_summary(scan, names)
    scan.save(durable=True)
    show_summary(scan, summary, config.plot)
    records = scan.manifest.jobs
    failed = [records[name] for name in names if records[name].status == JobStatus.FAILED]
    for record in failed:
        note(failure_text(scan, record))
    left = left_out_line(scan)
    if left:
        note(left)
    export_failed = export_outcome(scan, export, exported, failed)
    if interrupted:
        note("interrupted; run the same command again to finish the scan")
        return kExitInterrupted
    if failed:
        note(f"{len(failed)} of {len(jobs)} jobs failed; "
             "fix the cause and run the same command again to re-run them")
        return kExitFailed
    return kExitFailed if export_failed else kExitDone


def export_outcome(scan: ScanDirectory, export: Optional[ExportPlan], exported: bool,
                   failed: Sequence[JobRecord]) -> bool:
    """Says how the export of this invocation ended, or why there was none; whether it
    failed."""
    if export is None:
        return False
    record = scan.manifest.export
    if not exported or record is None:
        if failed:
            note("no export: the scan has failed jobs")
        return False
    if record.status == ExportStatus.DONE:
        note(f"exported to {describe_export(export.choice)}")
    elif record.status == ExportStatus.FAILED:
        note(f"the export failed: {record.diagnostic or 'no diagnostic'}")
        return True
    return False


def _on_signal(signum: int, frame: Optional[FrameType]) -> None:
    raise Interrupted()


def _quiet_stdout() -> None:
    """Standard output that refused a write takes no more: what is left goes nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _flush_stdout() -> Optional[str]:
    """Writes out what is left for standard output; what went wrong, if anything."""
    try:
        sys.stdout.flush()
    except OSError as e:
        _quiet_stdout()
        return f"cannot write to standard output: {os_error_text(e)}"
    return None


def run(argv: Optional[Sequence[str]] = None, program_dir: Optional[str] = None) -> int:
    """The command: main with the signals taken, every stop as one line and an exit status.

    PROGRAM_DIR is where pi0gen and pi0hepmc are looked for first; by default
    the folder of the command (installed: beside them; in the build tree:
    beside the folders that hold them)."""
    # SIGINT and SIGTERM end the scan alike, also when the parent ignored SIGINT.
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
    try:
        status = main(sys.argv[1:] if argv is None else argv,
                      command_folder() if program_dir is None else program_dir)
    except ScanError as e:
        note(str(e))
        if isinstance(e, StandardOutputError):
            _quiet_stdout()
        status = e.status
    except (KeyboardInterrupt, Interrupted):
        note("interrupted")
        status = kExitInterrupted
    except OSError as e:
        # Whatever a file or a process refused and was not foreseen: one line, never a traceback.
        where = f"{e.filename}: " if e.filename else ""
        note(f"{where}{os_error_text(e)}")
        status = kExitFailed
    problem = _flush_stdout()
    if problem is not None:
        note(problem)
        if status == kExitDone:
            status = kExitFailed
    return status
