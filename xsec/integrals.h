#pragma once
// The angle bin of the run and the sums of the grid over pion energy.
#include <cstdint>

#include "driver/checks.h"

namespace pi0 {

struct AngleBin {
  int32_t ITETA = 0;  // 0.1-degree slot holding TETA
  double TETA_C = 0;  // centre of the bin holding TETA, degrees
  double DTETA = 0;   // half-width of that bin, degrees
};

// The fine grid of 0.1-degree bins belongs to carbon incoherent production
// alone; every other pair, known or not, has 0.5-degree bins.
AngleBin CHOOSE_ANGLE_BIN(double TETA, int32_t IPROC, int32_t ITARGET);

struct EnergyIntegrals {
  int32_t IXMIN = 0;    // first energy bin of every sum
  double SIGMA = 0;     // d sigma / d theta at ITETA, microbarn per radian
  double DSDE_MAX = 0;  // envelope of the sampling: largest cell at ITETA, never below 0
};

inline constexpr int32_t DS_SIZE = 1000;
inline constexpr int32_t FILLED_SLOTS = 50;

// d sigma / d theta per angle slot; only slots 1..50 are ever formed.
extern double DS_VALUES[DS_SIZE];
inline double& DS(int32_t s) {
  CHECK_INDEX("DS", 1, s, 1, DS_SIZE);
  return DS_VALUES[s - 1];
}

// Forms IXMIN, then SIGMA and DSDE_MAX at ITETA, then DS(1..50).
EnergyIntegrals INTEGRATE(double XMIN, int32_t ITETA);

}  // namespace pi0
