#pragma once
// The run's conversions between reals and 32-bit indices. A real converts to
// an integer by truncation toward zero, and a value that is not a number or
// does not fit 32 bits becomes -2147483648; index sums wrap like 32-bit
// hardware. Both are written out so that no conversion or sum is undefined.
#include <cstdint>
#include <limits>

namespace pi0 {

inline constexpr int32_t kInt32Lowest = std::numeric_limits<int32_t>::min();

inline int32_t trunc_to_int(double value) {
  // Comparisons are false for NaN, so NaN lands in the fallback too.
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return kInt32Lowest;
}

// 2147483647 + 1 gives -2147483648 instead of overflowing.
inline int32_t add_wrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace pi0
