#include "textio/fields.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pi0 {
namespace {

// ---------------------------------------------------------------------------
// Shared pieces of every field

struct RealFieldForm {
  int width;
  int significant_digits;
  int exponent_digits;
};

constexpr RealFieldForm kSingleForm{kSingleFieldWidth, 7, 2};
constexpr RealFieldForm kDoubleForm{kDoubleFieldWidth, 15, 3};

// Room for the longest number text of either precision, with some slack:
// "-1.000000000000000e-324" is 23 characters.
constexpr int kNumberBufferSize = 48;

char* write_repeated(char* out, char character, int count) {
  std::memset(out, character, static_cast<size_t>(count));
  return out + count;
}

char* write_blanks(char* out, int count) {
  return write_repeated(out, ' ', count);
}

char* write_text(char* out, const char* text, int length) {
  std::memcpy(out, text, static_cast<size_t>(length));
  return out + length;
}

char* write_right_aligned(char* out, const char* text, int length, int columns) {
  out = write_blanks(out, columns - length);
  return write_text(out, text, length);
}

char* write_left_aligned(char* out, const char* text, int length, int columns) {
  out = write_text(out, text, length);
  return write_blanks(out, columns - length);
}

// ---------------------------------------------------------------------------
// Real fields through the standard library's exact conversions

char* write_not_a_number(char* out, RealFieldForm form) {
  constexpr char kText[] = " NaN";
  return write_left_aligned(out, kText, sizeof kText - 1, form.width);
}

char* write_infinity(char* out, bool negative, RealFieldForm form) {
  constexpr char kPositive[] = " Infinity";
  constexpr char kNegative[] = " -Infinity";
  if (negative) return write_left_aligned(out, kNegative, sizeof kNegative - 1, form.width);
  return write_left_aligned(out, kPositive, sizeof kPositive - 1, form.width);
}

// Zero of either sign: "0.", all mantissa digits zero, a zero exponent.
char* write_zero(char* out, RealFieldForm form) {
  char number[kNumberBufferSize];
  char* end = number;
  *end++ = '0';
  *end++ = '.';
  end = write_repeated(end, '0', form.significant_digits);
  *end++ = 'E';
  *end++ = '+';
  end = write_repeated(end, '0', form.exponent_digits);
  return write_right_aligned(out, number, static_cast<int>(end - number), form.width);
}

// The decimal exponent x of `magnitude` once rounded to `digits` significant
// digits, so that a carry such as 9.9999996 -> 1.000000E+01 is accounted for.
template <typename Real>
int rounded_decimal_exponent(Real magnitude, int digits) {
  char scientific[kNumberBufferSize];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                  std::chars_format::scientific, digits - 1)
                        .ptr;
  const char* marker = static_cast<const char*>(std::memchr(scientific, 'e', end - scientific));
  const bool exponent_negative = marker[1] == '-';
  int exponent = 0;
  for (const char* digit = marker + 2; digit < end; ++digit)
    exponent = exponent * 10 + (*digit - '0');
  return exponent_negative ? -exponent : exponent;
}

// |v| rounded to d - i decimals, right-aligned in the fixed columns, then the
// blanks that stand where the exponent would be.
template <typename Real>
char* write_fixed_form_reference(char* out, Real magnitude, bool negative, int integer_digits,
                                 RealFieldForm form) {
  const int decimals = form.significant_digits - integer_digits;
  char number[kNumberBufferSize];
  char* end = number;
  if (negative) *end++ = '-';
  end =
      std::to_chars(end, number + sizeof number - 1, magnitude, std::chars_format::fixed, decimals)
          .ptr;
  // With no decimals the conversion leaves the point out; the field keeps it.
  if (decimals == 0) *end++ = '.';
  const int fixed_columns = form.width - form.exponent_digits - 2;
  out = write_right_aligned(out, number, static_cast<int>(end - number), fixed_columns);
  return write_blanks(out, form.exponent_digits + 2);
}

// |v| rounded to d + 1 significant digits as D.DDD...E+XX, the exponent with
// exactly the form's number of digits.
template <typename Real>
char* write_exponent_form_reference(char* out, Real magnitude, bool negative, RealFieldForm form) {
  char scientific[kNumberBufferSize];
  const char* scientific_end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                             std::chars_format::scientific, form.significant_digits)
                                   .ptr;
  const char* marker =
      static_cast<const char*>(std::memchr(scientific, 'e', scientific_end - scientific));
  const char* exponent_digits = marker + 2;
  const int exponent_length = static_cast<int>(scientific_end - exponent_digits);

  char number[kNumberBufferSize];
  char* end = number;
  if (negative) *end++ = '-';
  end = write_text(end, scientific, static_cast<int>(marker - scientific));
  *end++ = 'E';
  *end++ = marker[1];
  end = write_repeated(end, '0', form.exponent_digits - exponent_length);
  end = write_text(end, exponent_digits, exponent_length);
  return write_right_aligned(out, number, static_cast<int>(end - number), form.width);
}

template <typename Real>
char* format_real_reference(char* out, Real value, RealFieldForm form) {
  if (std::isnan(value)) return write_not_a_number(out, form);
  const bool negative = std::signbit(value);
  if (std::isinf(value)) return write_infinity(out, negative, form);
  if (value == 0) return write_zero(out, form);

  const Real magnitude = std::fabs(value);
  // m = |v| rounded to d digits is m = D.DDD * 10^x; 0.1 <= m < 10^d means
  // -1 <= x < d, and then m has x + 1 digits before the point (0 for x = -1).
  const int exponent = rounded_decimal_exponent(magnitude, form.significant_digits);
  if (exponent >= -1 && exponent < form.significant_digits) {
    return write_fixed_form_reference(out, magnitude, negative, exponent + 1, form);
  }
  return write_exponent_form_reference(out, magnitude, negative, form);
}

}  // namespace

// ---------------------------------------------------------------------------

char* format_integer(char* out, int32_t value) {
  // Unsigned negation keeps -2147483648 defined.
  const bool negative = value < 0;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (negative) magnitude = 0u - magnitude;

  char* position = out + kIntegerFieldWidth;
  do {
    *--position = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--position = '-';
  std::memset(out, ' ', static_cast<size_t>(position - out));
  return out + kIntegerFieldWidth;
}

char* format_double(char* out, double value) {
  return format_real_reference(out, value, kDoubleForm);
}

char* format_single_reference(char* out, float value) {
  return format_real_reference(out, value, kSingleForm);
}

}  // namespace pi0
