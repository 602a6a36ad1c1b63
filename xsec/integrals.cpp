#include "xsec/integrals.h"

#include "driver/numeric.h"
#include "xsec/grid.h"

namespace pi0 {

double DS_VALUES[DS_SIZE];

namespace {

constexpr double E_GAMMA = 5200.0;  // photon energy, MeV
constexpr double E_BIN = 10.0;      // energy bin width, MeV

// ITETA - 1 as a double, without the 32-bit overflow at the bottom of the range.
double preceding_slot(int32_t ITETA) {
  return static_cast<double>(int64_t{ITETA} - 1);
}

}  // namespace

AngleBin CHOOSE_ANGLE_BIN(double TETA, int32_t IPROC, int32_t ITARGET) {
  AngleBin bin;
  // A division, not a multiplication by 10: the truncation depends on its rounding.
  bin.ITETA = ADD_WRAPPING(TRUNC_TO_INT(TETA / 0.1), 1);
  if (IPROC == 1 && ITARGET == 1) {
    bin.TETA_C = preceding_slot(bin.ITETA) * 0.1 + 0.05;
    bin.DTETA = 0.05;
  } else {
    int32_t k0 = TRUNC_TO_INT(preceding_slot(bin.ITETA) / 5.0);
    bin.TETA_C = static_cast<double>(k0) * 0.5 + 0.25;
    bin.DTETA = 0.25;
  }
  return bin;
}

EnergyIntegrals INTEGRATE(double XMIN, int32_t ITETA) {
  EnergyIntegrals result;
  result.IXMIN = TRUNC_TO_INT(E_GAMMA * XMIN / E_BIN + 1.0);
  // The maximum starts at zero and moves only on a strictly greater value,
  // so a NaN never becomes the envelope.
  for (int32_t j = result.IXMIN; j <= GRID_BINS; ++j) {
    double cell = DSDE(ITETA, j);
    result.SIGMA += E_BIN * cell;
    if (cell > result.DSDE_MAX) result.DSDE_MAX = cell;
  }
  for (int32_t s = 1; s <= FILLED_SLOTS; ++s) {
    double sum = 0.0;
    for (int32_t j = result.IXMIN; j <= GRID_BINS; ++j) sum += E_BIN * DSDE(s, j);
    DS(s) = sum;
  }
  return result;
}

}  // namespace pi0
