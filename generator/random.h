#pragma once
// The uniform random source: a 32-bit congruential generator whose whole
// state is one word. A draw is k * 2^-24 with k the top 24 bits of the new
// state, so it is exact in single precision and lies in [0, 1 - 2^-24].
#include <cstdint>

namespace pi0 {

inline float UNIFORM_DRAW(int32_t& ISEED) {
  uint32_t state = static_cast<uint32_t>(ISEED) * 69069u + 1u;
  ISEED = static_cast<int32_t>(state);
  return static_cast<float>(state >> 8) * 0x1p-24f;
}

}  // namespace pi0
