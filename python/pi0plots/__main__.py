"""python3 -m pi0plots: the plot-results command."""

import sys

from .command import main

sys.exit(main())
