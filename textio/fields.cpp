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

constexpr RealFieldForm SINGLE_FORM{SINGLE_FIELD_WIDTH, 7, 2};
constexpr RealFieldForm DOUBLE_FORM{DOUBLE_FIELD_WIDTH, 15, 3};

// Room for the longest number text of either precision, with some slack:
// "-1.000000000000000e-324" is 23 characters.
constexpr int NUMBER_BUFFER_SIZE = 48;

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
  constexpr char TEXT[] = " NaN";
  return write_left_aligned(out, TEXT, sizeof TEXT - 1, form.width);
}

char* write_infinity(char* out, bool negative, RealFieldForm form) {
  constexpr char POSITIVE[] = " Infinity";
  constexpr char NEGATIVE[] = " -Infinity";
  if (negative) return write_left_aligned(out, NEGATIVE, sizeof NEGATIVE - 1, form.width);
  return write_left_aligned(out, POSITIVE, sizeof POSITIVE - 1, form.width);
}

// Zero of either sign: "0.", all mantissa digits zero, a zero exponent.
char* write_zero(char* out, RealFieldForm form) {
  char number[NUMBER_BUFFER_SIZE];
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
  char scientific[NUMBER_BUFFER_SIZE];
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
  char number[NUMBER_BUFFER_SIZE];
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
  char scientific[NUMBER_BUFFER_SIZE];
  const char* scientific_end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                             std::chars_format::scientific, form.significant_digits)
                                   .ptr;
  const char* marker =
      static_cast<const char*>(std::memchr(scientific, 'e', scientific_end - scientific));
  const char* exponent_digits = marker + 2;
  const int exponent_length = static_cast<int>(scientific_end - exponent_digits);

  char number[NUMBER_BUFFER_SIZE];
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

// ---------------------------------------------------------------------------
// Fast fixed form of single-precision fields
//
// A float is S * 2^-s with a 24-bit significand S. Inside the fixed-form range
// |v| * 10^k (k decimals, at most 8) is S * 10^k * 2^-s with S * 10^k < 2^51,
// so one 64-bit product and a right shift with round-half-even give exactly
// the digits the reference conversion gives.

constexpr int SINGLE_DIGITS = SINGLE_FORM.significant_digits;
constexpr uint32_t SINGLE_SIGN_MASK = 0x8000'0000u;
constexpr uint32_t SINGLE_FRACTION_MASK = 0x007F'FFFFu;
constexpr uint32_t SINGLE_HIDDEN_BIT = 0x0080'0000u;
constexpr int SINGLE_FRACTION_BITS = 23;
constexpr int SINGLE_EXPONENT_BIAS = 127;

// Binades handled by the fast path: from [2^-4, 2^-3), which holds 0.1, up to
// [2^23, 2^24), which holds 10^7. Nothing below 2^-4 can round up to 0.1000000.
constexpr int FAST_LOWEST_BINADE = -4;
constexpr int FAST_HIGHEST_BINADE = 23;
constexpr int FAST_BINADE_COUNT = FAST_HIGHEST_BINADE - FAST_LOWEST_BINADE + 1;

// The smallest float of each decade 0.1, 1, 10, ..., 10^7. All but 0.1 are
// exact; 0.1f lies just above 0.1 with no float in between.
constexpr std::array<float, 9> DECADE_STARTS = {0.1f,   1.0f,   10.0f,  100.0f, 1.0e3f,
                                                1.0e4f, 1.0e5f, 1.0e6f, 1.0e7f};

// A binade spans a factor 2 and so holds at most one decade start: the digit
// count before the point is fixed below it and one more from it on.
struct DecadeInBinade {
  int integer_digits_below;  // -1 for |v| in [0.01, 0.1)
  uint32_t decade_start_bits;
};

constexpr std::array<DecadeInBinade, FAST_BINADE_COUNT> make_decade_table() {
  std::array<DecadeInBinade, FAST_BINADE_COUNT> table{};
  for (int index = 0; index < FAST_BINADE_COUNT; ++index) {
    const uint32_t binade_start =
        static_cast<uint32_t>(index + FAST_LOWEST_BINADE + SINGLE_EXPONENT_BIAS)
        << SINGLE_FRACTION_BITS;
    const uint32_t next_binade_start = binade_start + SINGLE_HIDDEN_BIT;
    int digits_below = -1;
    uint32_t start_bits = next_binade_start;  // no decade starts in this binade
    for (const float decade_start : DECADE_STARTS) {
      const uint32_t bits = std::bit_cast<uint32_t>(decade_start);
      if (bits < binade_start) {
        ++digits_below;
      } else if (bits < next_binade_start) {
        start_bits = bits;
      }
    }
    table[static_cast<size_t>(index)] = {digits_below, start_bits};
  }
  return table;
}

constexpr std::array<DecadeInBinade, FAST_BINADE_COUNT> DECADES_BY_BINADE = make_decade_table();

constexpr std::array<uint64_t, 9> POWERS_OF_TEN = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int value = 0; value < 100; ++value) {
    pairs[static_cast<size_t>(2 * value)] = static_cast<char>('0' + value / 10);
    pairs[static_cast<size_t>(2 * value + 1)] = static_cast<char>('0' + value % 10);
  }
  return pairs;
}

constexpr std::array<char, 200> DIGIT_PAIRS = make_digit_pairs();

// value / 2^shift rounded to nearest, ties to the even result.
uint64_t shift_right_rounded_half_even(uint64_t value, int shift) {
  if (shift == 0) return value;
  const uint64_t quotient = value >> shift;
  const uint64_t remainder = value & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  const bool round_up = remainder > half || (remainder == half && (quotient & 1) != 0);
  return quotient + (round_up ? 1 : 0);
}

// The seven digits of 10^6 <= value < 10^7.
void write_seven_digits(char* digits, uint32_t value) {
  const uint32_t leading = value / 1'000'000;
  const uint32_t rest = value % 1'000'000;
  digits[0] = static_cast<char>('0' + leading);
  std::memcpy(digits + 1, &DIGIT_PAIRS[2 * (rest / 10'000)], 2);
  std::memcpy(digits + 3, &DIGIT_PAIRS[2 * (rest / 100 % 100)], 2);
  std::memcpy(digits + 5, &DIGIT_PAIRS[2 * (rest % 100)], 2);
}

// Lays out the fixed form in the 15 columns. However many digits stand before
// the point, the number ends in column 11, so its seven digits and the point
// always fill columns 4 to 11 (indexes 3 to 10); with no digit before the
// point a "0" goes into column 3.
void write_fixed_single(char* out, uint32_t scaled, int integer_digits, bool negative) {
  constexpr int FIRST_DIGIT_INDEX = 3;
  char digits[SINGLE_DIGITS];
  write_seven_digits(digits, scaled);
  std::memset(out, ' ', SINGLE_FIELD_WIDTH);
  for (int digit = 0; digit < SINGLE_DIGITS; ++digit) {
    out[FIRST_DIGIT_INDEX + digit + (digit >= integer_digits ? 1 : 0)] = digits[digit];
  }
  out[FIRST_DIGIT_INDEX + integer_digits] = '.';
  int sign_index = FIRST_DIGIT_INDEX - 1;
  if (integer_digits == 0) {
    out[sign_index] = '0';
    --sign_index;
  }
  if (negative) out[sign_index] = '-';
}

// Writes the fixed form and returns true when the value has one; returns
// false (writing nothing) for everything the reference has to handle.
bool try_format_fixed_single(char* out, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude_bits = bits & ~SINGLE_SIGN_MASK;
  const int biased_exponent = static_cast<int>(magnitude_bits >> SINGLE_FRACTION_BITS);
  const int binade = biased_exponent - SINGLE_EXPONENT_BIAS;
  if (binade < FAST_LOWEST_BINADE || binade > FAST_HIGHEST_BINADE) return false;

  const DecadeInBinade& decade =
      DECADES_BY_BINADE[static_cast<size_t>(binade - FAST_LOWEST_BINADE)];
  int integer_digits =
      decade.integer_digits_below + (magnitude_bits >= decade.decade_start_bits ? 1 : 0);
  if (integer_digits > SINGLE_DIGITS) return false;  // |v| >= 10^7

  // For |v| < 0.1 this takes 8 decimals: the only fixed form reachable from
  // there is a carry up to 0.1000000.
  const int decimals = SINGLE_DIGITS - integer_digits;
  const uint64_t significand = (magnitude_bits & SINGLE_FRACTION_MASK) | SINGLE_HIDDEN_BIT;
  const int shift = SINGLE_EXPONENT_BIAS + SINGLE_FRACTION_BITS - biased_exponent;
  uint64_t scaled = shift_right_rounded_half_even(
      significand * POWERS_OF_TEN[static_cast<size_t>(decimals)], shift);

  // Rounding up to 10^7 at k decimals is 10^6 at k - 1: one digit moves
  // before the point. Float spacing keeps every float of this range out of
  // the half unit below a decade start, so today no value takes this branch;
  // it stays so that the digit arithmetic does not rest on that coincidence.
  if (scaled == POWERS_OF_TEN[SINGLE_DIGITS]) {
    scaled = POWERS_OF_TEN[SINGLE_DIGITS - 1];
    ++integer_digits;
  }
  if (integer_digits < 0 || integer_digits > SINGLE_DIGITS) return false;

  write_fixed_single(out, static_cast<uint32_t>(scaled), integer_digits,
                     (bits & SINGLE_SIGN_MASK) != 0);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

char* format_integer(char* out, int32_t value) {
  // Unsigned negation keeps -2147483648 defined.
  const bool negative = value < 0;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (negative) magnitude = 0u - magnitude;

  char* position = out + INTEGER_FIELD_WIDTH;
  do {
    *--position = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--position = '-';
  std::memset(out, ' ', static_cast<size_t>(position - out));
  return out + INTEGER_FIELD_WIDTH;
}

char* format_single(char* out, float value) {
  if (try_format_fixed_single(out, value)) return out + SINGLE_FIELD_WIDTH;
  return format_single_reference(out, value);
}

char* format_double(char* out, double value) {
  return format_real_reference(out, value, DOUBLE_FORM);
}

char* format_single_reference(char* out, float value) {
  return format_real_reference(out, value, SINGLE_FORM);
}

}  // namespace pi0
