"""The one interface of the places where jobs run."""

from __future__ import annotations

import abc

from ..export import ExportPlan
from ..jobs import JobRecord
from ..manifest import ScanDirectory
from ..progress import Progress


class Backend(abc.ABC):
    """Runs prepared jobs somewhere and records how each ended.

    A backend starts the jobs of RECORDS (their folders are ready: card,
    tables, empty result files), waits for them, inspects each run's files
    (results.inspect_run), records the outcome in the job's record
    (JobRecord.finish), saves the manifest now and then
    (ScanDirectory.save_now_and_then) and reports every end to the progress
    line. It returns normally once every job has ended, also when some
    failed. On SIGINT or SIGTERM it stops what still runs, marks the jobs
    that did not end as interrupted, saves the manifest and returns True.
    """

    # Recorded in each job's outcome as where it ran.
    name: str

    @abc.abstractmethod
    def where(self, jobs: int) -> str:
        """Where JOBS jobs run, for the line that starts them: 'Slurm', '2 processes'."""

    @abc.abstractmethod
    def run(self, scan: ScanDirectory, records: list[JobRecord], progress: Progress) -> bool:
        """Runs the jobs of RECORDS; True when interrupted."""

    @property
    def exports_with_jobs(self) -> bool:
        """Whether run() also makes the export (and records it in the manifest)."""
        return False

    @abc.abstractmethod
    def export(self, scan: ScanDirectory, plan: ExportPlan, progress: Progress) -> bool:
        """Exports the scan's sample, whose jobs are all done, and records the export in the
        manifest; True when interrupted."""
