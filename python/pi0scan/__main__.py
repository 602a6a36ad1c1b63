"""python3 -m pi0scan: the pi0scan command."""

import sys

from .cli import run

sys.exit(run())
