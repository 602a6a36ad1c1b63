#include "xsec/grid.h"

#include <cstring>

namespace pi0 {

double DSDE_CELLS[GRID_SLOTS][GRID_BINS];

void CLEAR_GRID() {
  std::memset(DSDE_CELLS, 0, sizeof DSDE_CELLS);
}

}  // namespace pi0
