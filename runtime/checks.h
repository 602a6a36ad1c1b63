#pragma once
// The index check of every access to the run's arrays DSDE, DS and NX: it
// returns when lower <= value <= upper and otherwise stops the run with 408.
#include <cstdint>

namespace pi0 {

[[noreturn]] void index_failure(const char* array, int subscript, int32_t value, int32_t lower,
                                int32_t upper);

inline void check_index(const char* array, int subscript, int32_t value, int32_t lower,
                        int32_t upper) {
  if (value < lower || value > upper) [[unlikely]]
    index_failure(array, subscript, value, lower, upper);
}

}  // namespace pi0
