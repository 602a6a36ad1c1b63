"""Where the jobs run: child processes on this machine, or one Slurm job array.

Both implement Backend (base.py); make_backend chooses by --backend.
"""

from __future__ import annotations

from typing import Optional

from ..config import BackendKind, ScanConfig
from ..export import ExportPlan
from .base import Backend
from .local import LocalBackend
from .slurm import SlurmBackend

__all__ = ["Backend", "LocalBackend", "SlurmBackend", "make_backend"]


def make_backend(config: ScanConfig, pi0gen: str, version: str,
                 export: Optional[ExportPlan] = None) -> Backend:
    """The backend of --backend; the Slurm one also exports EXPORT on the cluster."""
    if config.backend == BackendKind.SLURM:
        return SlurmBackend(pi0gen, version, config.slurm, config.threads or 1, export)
    return LocalBackend(pi0gen, version, config.processes, config.threads)
