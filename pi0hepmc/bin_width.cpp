#include "pi0hepmc/bin_width.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "textio/field_reading.h"
#include "textio/fields.h"
#include "textio/layout.h"

namespace pi0hepmc {
namespace {}  // namespace

bool dx_reproduces_table(double dx, double XMIN, const std::vector<double>& centres) {
  if (!(dx > 0) || !std::isfinite(dx)) return false;
  int64_t first = 0;
  int64_t last = 0;
  if (!index_of(XMIN / dx, first) || !index_of(pi0::kXTableLimit / dx, last)) return false;
  first += 1;
  last += 1;
  if (first < 1 || last - first + 1 != static_cast<int64_t>(centres.size())) return false;
  for (size_t k = 0; k < centres.size(); ++k) {
    const double i_minus_1 = static_cast<double>(first - 1 + static_cast<int64_t>(k));
    const double centre = i_minus_1 * dx + dx * 0.5;
    if (!pi0::same_double_field(centre, centres[k])) return false;
  }
  return true;
}

namespace {

// The value `estimate` rounded to `digits` significant digits, moved by
// `step` units of its last digit: m x 10^e read as a decimal.
double decimal_neighbour(double estimate, int digits, int step) {
  char text[64];
  auto written =
      std::to_chars(text, text + sizeof text, estimate, std::chars_format::scientific, digits - 1);
  std::string_view all(text, static_cast<size_t>(written.ptr - text));
  size_t e_at = all.find('e');
  std::string mantissa;
  for (char c : all.substr(0, e_at))
    if (c != '.') mantissa += c;
  int exponent = 0;
  std::string_view exponent_text = all.substr(e_at + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  int64_t m = 0;
  std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), m);
  m += step;
  if (m <= 0) return 0;
  std::string decimal = std::to_string(m) + "e" + std::to_string(exponent - (digits - 1));
  double value = 0;
  std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  return value;
}

}  // namespace

bool index_of(double quotient, int64_t& index) {
  if (!(quotient > -2147483649.0 && quotient < 2147483648.0)) return false;
  index = static_cast<int64_t>(quotient);
  return true;
}

double recover_dx(double XMIN, const std::vector<double>& centres, double hint) {
  if (centres.empty()) return 0;
  double estimate = centres.size() >= 2 ? (centres.back() - centres.front()) /
                                              static_cast<double>(centres.size() - 1)
                                        : hint;
  if (!(estimate > 0) || !std::isfinite(estimate)) return 0;
  // The centres are written to 15 significant digits, so the estimate is
  // off by a few units of the 15th digit at most: the card's decimal is the
  // estimate rounded to its own length, or one or two units beside it.
  for (int digits = 1; digits <= 17; ++digits) {
    for (int step : {0, -1, 1, -2, 2}) {
      double candidate = decimal_neighbour(estimate, digits, step);
      if (dx_reproduces_table(candidate, XMIN, centres)) return candidate;
    }
  }
  double up = estimate;
  double down = estimate;
  for (int i = 0; i < 256; ++i) {
    if (dx_reproduces_table(up, XMIN, centres)) return up;
    if (dx_reproduces_table(down, XMIN, centres)) return down;
    up = std::nextafter(up, std::numeric_limits<double>::infinity());
    down = std::nextafter(down, 0.0);
  }
  return 0;
}

}  // namespace pi0hepmc
