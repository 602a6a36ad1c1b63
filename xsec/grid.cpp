#include "xsec/grid.h"

#include <cstring>

namespace pi0 {

double dsde_cells[kGridSlots][kGridBins];

void clear_grid() {
  std::memset(dsde_cells, 0, sizeof dsde_cells);
}

}  // namespace pi0
