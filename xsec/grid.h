#pragma once
// The double-differential cross-section grid DSDE(s, j): angle slot s of
// 0.1 degree, energy bin j of 10 MeV of pion total energy, in microbarn per
// radian per MeV. One static grid for the whole run, zero until loaded.
#include <cstdint>

#include "driver/checks.h"

namespace pi0 {

inline constexpr int32_t GRID_SLOTS = 1000;
inline constexpr int32_t GRID_BINS = 1000;

// Energy bins run fastest in memory: the tables fill them in that order and
// the sampler reads along one angle slot.
extern double DSDE_CELLS[GRID_SLOTS][GRID_BINS];

// The checked access: the energy bin (subscript 2) is checked before the
// angle slot (subscript 1).
inline double& DSDE(int32_t s, int32_t j) {
  CHECK_INDEX("DSDE", 2, j, 1, GRID_BINS);
  CHECK_INDEX("DSDE", 1, s, 1, GRID_SLOTS);
  return DSDE_CELLS[s - 1][j - 1];
}

// Sets every cell to zero again; a run starts with a zero grid anyway.
void CLEAR_GRID();

}  // namespace pi0
