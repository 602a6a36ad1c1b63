#include "textio/field_reading.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "textio/event_record.h"
#include "textio/fields.h"

namespace pi0 {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The value of the number in the field, if the field holds one number and
// nothing else.
template <class T>
std::optional<T> number_in(std::string_view field) {
  const std::string_view text = trimmed(field);
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The value, if writing it gives the field back exactly.
template <class T, int kWidth, char* (*kFormat)(char*, T)>
std::optional<T> read_field(std::string_view field) {
  if (field.size() != static_cast<size_t>(kWidth)) return std::nullopt;
  const std::optional<T> value = number_in<T>(field);
  if (!value) return std::nullopt;
  char written[kWidth];
  kFormat(written, *value);
  if (field != std::string_view(written, kWidth)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int32_t> read_integer_field(std::string_view field) {
  return read_field<int32_t, kIntegerFieldWidth, format_integer>(field);
}

std::optional<float> read_single_field(std::string_view field) {
  return read_field<float, kSingleFieldWidth, format_single>(field);
}

std::optional<double> read_double_field(std::string_view field) {
  return read_field<double, kDoubleFieldWidth, format_double>(field);
}

bool same_double_field(double a, double b) {
  char field_a[kDoubleFieldWidth];
  char field_b[kDoubleFieldWidth];
  format_double(field_a, a);
  format_double(field_b, b);
  return std::memcmp(field_a, field_b, sizeof field_a) == 0;
}

}  // namespace pi0
