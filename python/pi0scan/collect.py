"""The collecting step of a scan on a Slurm cluster, between its job array and its export.

    pi0scan --collect-step VERSION SCANDIR      (slurm/collect.sh runs it on a node)

Slurm starts it once every task of the job array has ended, however they
ended (--dependency=afterany). It takes the scan directory's lock (the
submitting pi0scan has let it go), records the end of every submitted job
from its task's status file exactly as pi0scan does (exit status, result
files complete for the card, their sizes and SHA-256 checksums; a task that
never reported fails with the first line of its log), writes scan.tsv and
summary.txt, and saves the manifest. Its exit status is 0 only when every
job of the scan is done: the export's tasks run after it only then
(--dependency=afterok), and pi0hepmc reads the manifest written here.
"""

from __future__ import annotations

from .backends.slurm import collect_task, kLockPatience
from .errors import kExitDone, kExitFailed, note
from .jobs import JobStatus
from .manifest import ScanDirectory
from .progress import failure_text
from .summary import write_summary
from .values import plural


def collect(scandir: str, version: str) -> int:
    """Records the submitted jobs of the scan in SCANDIR; the exit status."""
    scan = ScanDirectory(scandir)
    manifest = scan.take_over(kLockPatience)
    definition = manifest.definition
    names = [job.name for job in definition.jobs]
    collected = 0
    for name in names:
        record = manifest.jobs.get(name)
        if record is not None and record.status == JobStatus.SUBMITTED:
            collect_task(scan, record, version)
            collected += 1
    write_summary(scan, names)
    scan.save(durable=True)
    not_done = [name for name in names
                if name not in manifest.jobs or manifest.jobs[name].status != JobStatus.DONE]
    for name in not_done:
        record = manifest.jobs.get(name)
        note(failure_text(scan, record) if record is not None else f"{name} has no record")
    note(f"collected {plural(collected, 'job')}; {len(names) - len(not_done)} of "
         f"{len(names)} jobs of the scan done")
    scan.close()
    return kExitDone if not not_done else kExitFailed
