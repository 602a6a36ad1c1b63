#!/usr/bin/env python3
"""tools/plot-results on real pi0gen runs: error bars, axis range, the first bin below XMIN, digits, words.

Environment: PI0GEN (the pi0gen under test), PI0GEN_SOURCE_DIR (the
repository). The plots are checked through the gnuplot script that
PLOT_RESULTS_SCRIPT keeps (its data blocks are what gnuplot draws); the
expected values are read from the run's own result files here.
"""

import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

kPi0gen = os.environ.get("PI0GEN", "")
kSource = os.environ.get("PI0GEN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
kPlotResults = os.path.join(kSource, "tools", "plot-results")


def x_table(path):
    """(bin centre, d2sigma/dX dtheta, count) rows of d2sdtetadx.dat."""
    rows, inside = [], False
    with open(path, encoding="ascii") as f:
        for line in f:
            if inside and line.strip():
                centre, value, count = line.split()
                rows.append((float(centre), float(value), int(count)))
            inside = inside or "# of pions" in line
    return rows


def data_block(script, name):
    match = re.search(rf"^\${name} << EOD\n(.*?)^EOD$", script, re.S | re.M)
    return [[float(v) for v in line.split()] for line in match.group(1).splitlines()]


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
class PlotResults(unittest.TestCase):
    def run_and_plot(self, card_name, tables):
        work = tempfile.mkdtemp(prefix="plot-results-test-")
        self.addCleanup(shutil.rmtree, work)
        for name in tables:
            shutil.copy(os.path.join(kSource, "examples", "tables", name), work)
        shutil.copy(os.path.join(kSource, "examples", "cards", card_name), os.path.join(work, "in.dat"))
        for name in ("events.dat", "d2sdtetadx.dat", "dsdteta.dat"):
            open(os.path.join(work, name), "w").close()
        self.assertEqual(subprocess.run([kPi0gen], cwd=work).returncode, 0)
        script_path = os.path.join(work, "plots.gp")
        done = subprocess.run(
            [kPlotResults, work, os.path.join(work, "png")],
            capture_output=True,
            text=True,
            env={**os.environ, "PLOT_RESULTS_SCRIPT": script_path},
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("d2sdtetadx.png", "dsdteta.png", "phi.png"):
            with open(os.path.join(work, "png", name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)
        with open(script_path, encoding="utf-8") as f:
            return work, f.read()

    def check_common(self, work, script, sigma_text, sigma_digits):
        rows = x_table(os.path.join(work, "d2sdtetadx.dat"))
        # Error bars: value / sqrt(N) = HNORM sqrt(N) for every X bin.
        histogram = data_block(script, "histogram")
        self.assertEqual(len(histogram), len(rows))
        for (centre, value, count), drawn in zip(rows, histogram):
            self.assertAlmostEqual(drawn[0], centre, delta=1e-9)
            expected = value / math.sqrt(count) if count else 0.0
            self.assertAlmostEqual(drawn[3], expected, delta=1e-8 * max(expected, 1))
        self.assertRegex(script, r"\$histogram using 1:2:4 with yerrorbars")
        phi = data_block(script, "phi")
        self.assertEqual(sum(r[1] for r in phi), 10000)
        for row in phi:
            self.assertAlmostEqual(row[2], math.sqrt(row[1]), delta=1e-6)
        # The X axis ends a little above the last bin with events, far below the table's end at 1.2.
        last = max(c for c, _, n in rows if n > 0) + (rows[1][0] - rows[0][0]) / 2
        low, high = (float(v) for v in re.search(r"^set xrange \[([^:]+):([^\]]+)\]$", script, re.M).groups())
        self.assertGreaterEqual(high, last)
        self.assertLess(high, 1.06)
        # Four digits; no field of fifteen in any title or key, no array names.
        drawn_text = "\n".join(
            line for line in script.splitlines() if line.startswith(("set title", "plot", "set xlabel", "set ylabel"))
        )
        self.assertIn(f"dσ/dθ = {sigma_text} μb/rad", drawn_text)
        self.assertNotIn(sigma_digits, drawn_text)
        for word in ("DSDE", "TETA_C", "PHOPRODUCTION", "SIGMA ="):
            self.assertNotIn(word, drawn_text)
        return low, rows, drawn_text

    def test_first_bin_half_below_xmin_is_marked(self):
        # omega on lead: XMIN 0.05, DX 0.02, so the first bin runs from 0.04 to 0.06.
        work, script = self.run_and_plot("omega-lead.dat", ["WNC_Pb.dat", "WNI_Pb.dat", "WNII_Pb.dat"])
        low, rows, text = self.check_common(work, script, "8.648", "8.64801575205795")
        self.assertAlmostEqual(rows[0][0], 0.05)
        self.assertAlmostEqual(low, 0.04, delta=1e-9)
        self.assertIn("first bin 0.04 to 0.06 lies partly below XMIN: only 50% of it is sampled", text)
        self.assertIn("X < XMIN: not generated", text)
        self.assertRegex(script, r"set object 1 rect from 0\.04, graph 0 to 0\.05, graph 1")
        self.assertIn("π0 from ω decay, lead target", text)

    def test_xmin_on_a_bin_edge_marks_nothing(self):
        work, script = self.run_and_plot("incoherent-carbon.dat", ["NIC.dat"])
        low, rows, text = self.check_common(work, script, "3.694", "3.69394167177022")
        self.assertNotIn("partly below XMIN", text)
        self.assertNotIn("set object 1 rect", script)
        self.assertGreaterEqual(low, rows[0][0] - 0.005 - 1e-12)
        self.assertIn("Incoherent π0 photoproduction on carbon, with shadowing", text)


if __name__ == "__main__":
    unittest.main()
