#pragma once
// Conversions between the run's reals and its 32-bit indices. The legacy
// arithmetic truncates toward zero, and a value that is not a number or does
// not fit 32 bits becomes -2147483648; doing that explicitly keeps the
// conversion defined where a plain cast would not be.
#include <cstdint>
#include <limits>

namespace pi0 {

inline constexpr int32_t INT32_LOWEST = std::numeric_limits<int32_t>::min();

inline int32_t TRUNC_TO_INT(double value) {
  // Comparisons are false for NaN, so NaN lands in the fallback too.
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return INT32_LOWEST;
}

// Index arithmetic wraps like the 32-bit hardware it was written for,
// instead of overflowing: 2147483647 + 1 gives -2147483648.
inline int32_t ADD_WRAPPING(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace pi0
