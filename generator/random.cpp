#include "generator/random.h"

namespace pi0 {

uint32_t jump_ahead(uint32_t state, uint64_t steps) {
  // (multiplier, increment) of the map x -> m x + c for 2^i steps, and the
  // accumulated map for the steps taken so far. Powers of one affine map
  // commute, so the order of composition does not matter.
  uint32_t step_multiplier = 69069u;
  uint32_t step_increment = 1u;
  uint32_t multiplier = 1u;
  uint32_t increment = 0u;
  for (; steps != 0; steps >>= 1) {
    if ((steps & 1u) != 0) {
      multiplier *= step_multiplier;
      increment = increment * step_multiplier + step_increment;
    }
    step_increment = step_increment * step_multiplier + step_increment;
    step_multiplier *= step_multiplier;
  }
  return multiplier * state + increment;
}

}  // namespace pi0
