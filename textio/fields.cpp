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

// ---------------------------------------------------------------------------
// Fast fixed form of single-precision fields
//
// A float is S * 2^-s with a 24-bit significand S. Inside the fixed-form range
// |v| * 10^k (k decimals, at most 8) is S * 10^k * 2^-s with S * 10^k < 2^51,
// so one 64-bit product and a right shift with round-half-even give exactly
// the digits the reference conversion gives.

constexpr int kSingleDigits = kSingleForm.significant_digits;
constexpr uint32_t kSingleSignMask = 0x8000'0000u;
constexpr uint32_t kSingleFractionMask = 0x007F'FFFFu;
constexpr uint32_t kSingleHiddenBit = 0x0080'0000u;
constexpr int kSingleFractionBits = 23;
constexpr int kSingleExponentBias = 127;

// Binades handled by the fast path: from [2^-4, 2^-3), which holds 0.1, up to
// [2^23, 2^24), which holds 10^7. Nothing below 2^-4 can round up to 0.1000000.
constexpr int kFastLowestBinade = -4;
constexpr int kFastHighestBinade = 23;
constexpr int kFastBinadeCount = kFastHighestBinade - kFastLowestBinade + 1;

// The smallest float of each decade 0.1, 1, 10, ..., 10^7. All but 0.1 are
// exact; 0.1f lies just above 0.1 with no float in between.
constexpr std::array<float, 9> kDecadeStarts = {0.1f,   1.0f,   10.0f,  100.0f, 1.0e3f,
                                                1.0e4f, 1.0e5f, 1.0e6f, 1.0e7f};

// A binade spans a factor 2 and so holds at most one decade start: the digit
// count before the point is fixed below it and one more from it on.
struct DecadeInBinade {
  int integer_digits_below;  // -1 for |v| in [0.01, 0.1)
  uint32_t decade_start_bits;
};

constexpr std::array<DecadeInBinade, kFastBinadeCount> make_decade_table() {
  std::array<DecadeInBinade, kFastBinadeCount> table{};
  for (int index = 0; index < kFastBinadeCount; ++index) {
    const uint32_t binade_start =
        static_cast<uint32_t>(index + kFastLowestBinade + kSingleExponentBias)
        << kSingleFractionBits;
    const uint32_t next_binade_start = binade_start + kSingleHiddenBit;
    int digits_below = -1;
    uint32_t start_bits = next_binade_start;  // no decade starts in this binade
    for (const float decade_start : kDecadeStarts) {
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

constexpr std::array<DecadeInBinade, kFastBinadeCount> kDecadesByBinade = make_decade_table();

constexpr std::array<uint64_t, 9> kPowersOfTen = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int value = 0; value < 100; ++value) {
    pairs[static_cast<size_t>(2 * value)] = static_cast<char>('0' + value / 10);
    pairs[static_cast<size_t>(2 * value + 1)] = static_cast<char>('0' + value % 10);
  }
  return pairs;
}

constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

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
  std::memcpy(digits + 1, &kDigitPairs[2 * (rest / 10'000)], 2);
  std::memcpy(digits + 3, &kDigitPairs[2 * (rest / 100 % 100)], 2);
  std::memcpy(digits + 5, &kDigitPairs[2 * (rest % 100)], 2);
}

// Lays out the fixed form in the 15 columns. However many digits stand before
// the point, the number ends in column 11, so its seven digits and the point
// always fill columns 4 to 11 (indexes 3 to 10); with no digit before the
// point a "0" goes into column 3.
void write_fixed_single(char* out, uint32_t scaled, int integer_digits, bool negative) {
  constexpr int kFirstDigitIndex = 3;
  char digits[kSingleDigits];
  write_seven_digits(digits, scaled);
  std::memset(out, ' ', kSingleFieldWidth);
  for (int digit = 0; digit < kSingleDigits; ++digit) {
    out[kFirstDigitIndex + digit + (digit >= integer_digits ? 1 : 0)] = digits[digit];
  }
  out[kFirstDigitIndex + integer_digits] = '.';
  int sign_index = kFirstDigitIndex - 1;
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
  const uint32_t magnitude_bits = bits & ~kSingleSignMask;
  const int biased_exponent = static_cast<int>(magnitude_bits >> kSingleFractionBits);
  const int binade = biased_exponent - kSingleExponentBias;
  if (binade < kFastLowestBinade || binade > kFastHighestBinade) return false;

  const DecadeInBinade& decade = kDecadesByBinade[static_cast<size_t>(binade - kFastLowestBinade)];
  int integer_digits =
      decade.integer_digits_below + (magnitude_bits >= decade.decade_start_bits ? 1 : 0);
  if (integer_digits > kSingleDigits) return false;  // |v| >= 10^7

  // For |v| < 0.1 this takes 8 decimals: the only fixed form reachable from
  // there is a carry up to 0.1000000.
  const int decimals = kSingleDigits - integer_digits;
  const uint64_t significand = (magnitude_bits & kSingleFractionMask) | kSingleHiddenBit;
  const int shift = kSingleExponentBias + kSingleFractionBits - biased_exponent;
  uint64_t scaled = shift_right_rounded_half_even(
      significand * kPowersOfTen[static_cast<size_t>(decimals)], shift);

  // Rounding up to 10^7 at k decimals is 10^6 at k - 1: one digit moves
  // before the point. Float spacing keeps every float of this range out of
  // the half unit below a decade start, so today no value takes this branch;
  // it stays so that the digit arithmetic does not rest on that coincidence.
  if (scaled == kPowersOfTen[kSingleDigits]) {
    scaled = kPowersOfTen[kSingleDigits - 1];
    ++integer_digits;
  }
  if (integer_digits < 0 || integer_digits > kSingleDigits) return false;

  write_fixed_single(out, static_cast<uint32_t>(scaled), integer_digits,
                     (bits & kSingleSignMask) != 0);
  return true;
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

char* format_single(char* out, float value) {
  if (try_format_fixed_single(out, value)) return out + kSingleFieldWidth;
  return format_single_reference(out, value);
}

char* format_double(char* out, double value) {
  return format_real_reference(out, value, kDoubleForm);
}

char* format_single_reference(char* out, float value) {
  return format_real_reference(out, value, kSingleForm);
}

}  // namespace pi0
