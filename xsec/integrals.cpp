#include "xsec/integrals.h"

#include "textio/results.h"
#include "xsec/grid.h"
#include "xsec/pairs.h"

namespace pi0 {

double ds_values[kDsSize];

namespace {

// ITETA - 1 as a double, without the 32-bit overflow at the bottom of the range.
double preceding_slot(int32_t ITETA) {
  return static_cast<double>(int64_t{ITETA} - 1);
}

}  // namespace

AngleBin choose_angle_bin(const RunCard& card) {
  AngleBin bin;
  bin.ITETA = angle_slot(card.TETA);
  if (has_fine_angle_grid(card.IPROC, card.ITARGET)) {
    bin.TETA_C = preceding_slot(bin.ITETA) * kSlotWidth + kSlotHalfWidth;
    bin.DTETA = kSlotHalfWidth;
  } else {
    const int32_t k0 =
        trunc_to_int(preceding_slot(bin.ITETA) / static_cast<double>(kSlotsPerCoarseBin));
    bin.TETA_C = static_cast<double>(k0) * kCoarseBinWidth + kCoarseBinHalfWidth;
    bin.DTETA = kCoarseBinHalfWidth;
  }
  return bin;
}

EnergyIntegrals integrate(double XMIN, int32_t ITETA) {
  EnergyIntegrals result;
  result.IXMIN = energy_bin(XMIN);
  // The maximum starts at zero and moves only on a strictly greater value,
  // so a NaN never becomes the envelope.
  for (int32_t j = result.IXMIN; j <= kGridBins; ++j) {
    const double cell = DSDE(ITETA, j);
    result.SIGMA += E_BIN * cell;
    if (cell > result.DSDE_MAX) result.DSDE_MAX = cell;
  }
  for (int32_t s = 1; s <= kFilledSlots; ++s) {
    double sum = 0.0;
    for (int32_t j = result.IXMIN; j <= kGridBins; ++j) sum += E_BIN * DSDE(s, j);
    DS(s) = sum;
  }
  return result;
}

Status write_ds_table(OutputFile& dsdteta, const RunCard& card) {
  if (Status written = write_header(dsdteta, kDsTableFile, {.XMIN = card.XMIN}); !written)
    return written;
  if (has_fine_angle_grid(card.IPROC, card.ITARGET)) {
    for (int32_t I = 1; I <= kFilledSlots; ++I) {
      Status written = write_ds_table_row(
          dsdteta, kSlotHalfWidth + static_cast<double>(I - 1) * kSlotWidth, DS(I));
      if (!written) return written;
    }
  } else {
    // The first 0.1-degree slot of each 0.5-degree bin stands for the bin.
    for (int32_t I = 1; I <= kCoarseBins; ++I) {
      Status written = write_ds_table_row(
          dsdteta, kCoarseBinHalfWidth + static_cast<double>(I - 1) * kCoarseBinWidth,
          DS(kSlotsPerCoarseBin * (I - 1) + 1));
      if (!written) return written;
    }
  }
  return {};
}

}  // namespace pi0
