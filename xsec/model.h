#pragma once
// The rules of the cross-section model that every part of a run shares: the
// beam, the pion, the binning of the grid in angle and energy, and the bounds
// of the run's arrays.
#include <cstdint>
#include <numbers>

#include "runtime/arithmetic.h"

namespace pi0 {

inline constexpr double E_GAMMA = 5200.0;   // photon energy, MeV
inline constexpr double PI0_MASS = 134.98;  // MeV
inline constexpr double E_BIN = 10.0;       // width of an energy bin of the grid, MeV
// The value used for 2 pi, for the azimuth and for degrees to radians: not
// the exact one, and every result depends on it.
inline constexpr double TWOPI = 6.283185;

// The grid DSDE(s, j): angle slots of 0.1 degree, energy bins of E_BIN.
inline constexpr int32_t kGridSlots = 1000;
inline constexpr int32_t kGridBins = 1000;
// Only the slots from 0 to 5 degrees ever hold table values, and dsigma/dtheta
// is formed for them alone.
inline constexpr int32_t kFilledSlots = 50;
inline constexpr int32_t kDsSize = 1000;
// The X histogram NX.
inline constexpr int32_t kNxSize = 10000;

// Angle slots of the grid, and the bins of the coarse angle grid, degrees.
inline constexpr double kSlotWidth = 0.1;
inline constexpr double kCoarseBinWidth = 0.5;

// The coarse angle grid: bins of 0.5 degree, each spread over five slots.
inline constexpr int32_t kCoarseBins = 10;
inline constexpr int32_t kSlotsPerCoarseBin = 5;

// Half the width of a slot and of a coarse bin: the half-widths DTETA of the
// two angle grids, and the offsets of their centres from their lower edges.
inline constexpr double kSlotHalfWidth = kSlotWidth / 2;
inline constexpr double kCoarseBinHalfWidth = kCoarseBinWidth / 2;

// The 0.1-degree slot that holds the polar angle TETA, from 1: a division by
// the slot width, not a multiplication by 10, since the truncation depends
// on its rounding (0.3 degrees lies in slot 3, below its upper edge).
inline int32_t angle_slot(double TETA) {
  return add_wrapping(trunc_to_int(TETA / kSlotWidth), 1);
}

// The cross-section of an angle bin in microbarn: dsigma/dtheta SIGMA
// (microbarn per radian) times the bin's full width 2 DTETA (degrees) in
// radians, evaluated in this order with the exact pi (not TWOPI).
inline double bin_cross_section(double SIGMA, double DTETA) {
  return SIGMA * 2.0 * DTETA * std::numbers::pi / 180.0;
}

// The energy bin that holds the elasticity X = E / E_GAMMA: multiply, divide,
// add one, truncate, each step rounded to double. The same rule gives the
// first bin of the sums and the bin of every trial.
inline int32_t energy_bin(double X) {
  return trunc_to_int(E_GAMMA * X / E_BIN + 1.0);
}

}  // namespace pi0
