#pragma once
// The double-differential cross-section grid DSDE(s, j): angle slot s of
// 0.1 degree, energy bin j of 10 MeV of pion total energy, in microbarn per
// radian per MeV. One static grid for the whole run, zero until loaded.
#include <cstdint>

#include "runtime/checks.h"
#include "xsec/model.h"

namespace pi0 {

// Energy bins run fastest in memory: the tables fill them in that order and
// the sampler reads along one angle slot.
extern double dsde_cells[kGridSlots][kGridBins];

// The checked access: the energy bin (subscript 2) is checked before the
// angle slot (subscript 1).
inline double& DSDE(int32_t s, int32_t j) {
  check_index("DSDE", 2, j, 1, kGridBins);
  check_index("DSDE", 1, s, 1, kGridSlots);
  return dsde_cells[s - 1][j - 1];
}

// Sets every cell to zero again; a run starts with a zero grid anyway.
void clear_grid();

}  // namespace pi0
