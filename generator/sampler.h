#pragma once
// The event sampler: accept/reject sampling of the pion elasticity
// X = E_pi / E_gamma against the grid row DSDE(ITETA, .), the pion
// four-momentum at the polar angle TETA_C with a uniform azimuth, and the X
// histogram NX.
#include <cstdint>

#include "driver/checks.h"
#include "textio/writer.h"

namespace pi0 {

inline constexpr int32_t NX_SIZE = 10000;

extern int32_t NX_COUNTS[NX_SIZE];
inline int32_t& NX(int32_t i) {
  CHECK_INDEX("NX", 1, i, 1, NX_SIZE);
  return NX_COUNTS[i - 1];
}

struct SamplerInput {
  int32_t NEVENT = 0;
  double XMIN = 0;
  double DX = 0;
  int32_t ITETA = 0;
  double TETA_C = 0;
  double DSDE_MAX = 0;
  double SIGMA = 0;
};

// Every run starts its random sequence from this state, so runs repeat exactly.
inline constexpr int32_t INITIAL_SEED = 0;

// Generates exactly NEVENT accepted events, each written to `events` as soon
// as it is accepted, and returns HNORM = SIGMA / (DX * NEVENT), which turns a
// count of NX into d2 sigma / dX d theta (0.0 when NEVENT < 1).
// A run in which no trial could ever be accepted stops before the first
// trial with DIAG_NO_EVENT_POSSIBLE instead of looping for ever.
double GENERATE_EVENTS(const SamplerInput& input, int32_t& ISEED, OutputFile& events);

}  // namespace pi0
