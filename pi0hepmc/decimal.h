#pragma once
// A double as the shortest decimal text that reads back as the same double.
#include <charconv>
#include <string>

namespace pi0hepmc {

inline std::string shortest(double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace pi0hepmc
