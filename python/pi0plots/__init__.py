"""The pictures of pi0gen runs and of scans: the numbers each shows, and the script drawing them.

``files`` reads what a run left in its working directory (the result files
and the cross-section tables), ``data`` turns that into the numbers a
picture plots (plain functions returning plain data), ``gnuplot`` writes the
script that draws them, and ``command`` is ``tools/plot-results``. For
scans, ``scans`` reads a scan directory (its manifest through pi0scan's
layout, each job as a run), ``scandata`` computes the numbers under the
scan's weights and ``scanpictures`` writes their pictures. For an exported
sample, ``samplefiles`` reads its HepMC3 files back through the build's
pi0sample, ``sampledata`` sets their histograms against the tables and
``samplepictures`` writes their pictures. Every fact of the
generator (pairs, tables, constants, file layouts) comes from ``pi0facts``.
"""
