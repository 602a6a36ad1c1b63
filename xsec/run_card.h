#pragma once
// The six values of the run card in.dat, in the order of its records. A null
// value on the card leaves its value at zero.
#include <cstdint>

#include "runtime/failure.h"
#include "textio/reader.h"

namespace pi0 {

// The run card's file in the working directory.
inline constexpr const char* kRunCardName = "in.dat";

struct RunCard {
  int32_t NEVENT = 0;   // events to generate, all accepted
  int32_t IPROC = 0;    // 1 incoherent production, 2 omega decay
  int32_t ITARGET = 0;  // 1 carbon, 2 lead
  double TETA = 0.0;    // pion polar angle, degrees
  double XMIN = 0.0;    // smallest elasticity integrated and sampled
  double DX = 0.0;      // bin width of the X histogram
};

// Reads the six values from `in`, each by a read of its own, in the order
// of the card's records; the first read that fails is the card's failure.
Expected<RunCard> read_run_card(InputChannel& in);

}  // namespace pi0
