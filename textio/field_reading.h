#pragma once
// Reading the fields of the result files back. A field is accepted only
// when it is exactly what the writer lays out for the value it stands for,
// blanks included, so a reader needs no rule of its own about digits or
// spacing: the value is the one its decimal text stands for (the nearest
// float or double), and writing that value again gives the same text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pi0 {

std::optional<int32_t> read_integer_field(std::string_view field);
std::optional<float> read_single_field(std::string_view field);
std::optional<double> read_double_field(std::string_view field);

// Whether the writer lays out `a` and `b` as the same double field: a value
// read back matches one that was written only to the field's 15 digits.
bool same_double_field(double a, double b);

}  // namespace pi0
