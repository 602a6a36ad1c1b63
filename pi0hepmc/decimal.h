#pragma once
// Numbers as decimal text, and the doubles that such text stands for.
#include <charconv>
#include <string>

namespace pi0hepmc {

// A double as the shortest decimal text that reads back as the same double.
inline std::string shortest(double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The double nearest to the shortest decimal that reads back as the
// single-precision `value` (a field of events.dat read back gives the
// field's own digits): at most 9 significant digits, so that text with 9
// of them holds it exactly, and read as a double gives this double.
inline double single_as_decimal(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double decimal = 0;
  std::from_chars(text, written.ptr, decimal);
  return decimal;
}

// The double nearest to `value` rounded to `digits` digits after the point
// of its scientific form (as printf's %.*e rounds it); `digits` up to 17.
inline double rounded_to_digits(double value, int digits) {
  char text[40];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits);
  double rounded = 0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

}  // namespace pi0hepmc
