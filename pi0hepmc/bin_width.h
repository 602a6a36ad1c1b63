#pragma once
// The bin width DX of a run's X table. DX stands in no header: the table's
// rows are the bin centres (I-1)*DX + DX*0.5 for I from trunc(XMIN/DX)+1 to
// trunc(1.2f/DX)+1, each written as a double field.
#include <cstdint>
#include <vector>

namespace pi0hepmc {

// Truncation toward zero of a quotient that must give a 32-bit index;
// false when it does not fit.
bool index_of(double quotient, int64_t& index);

// Whether the bin width `dx` with XMIN gives exactly these rows: their
// number, and each centre as the writer writes it.
bool dx_reproduces_table(double dx, double XMIN, const std::vector<double>& centres);

// The decimal with the fewest significant digits (or, failing that, the
// double nearest to the centres' spacing) for which the first and last row
// follow from XMIN and every centre is written as the table shows it.
// `hint` is used when the table has a single row (then the spacing is
// unknown): the width that the row's d2s/dXdteta value implies. Returns 0
// when no width reproduces the table.
double recover_dx(double XMIN, const std::vector<double>& centres, double hint);

}  // namespace pi0hepmc
