#include "textio/event_record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "textio/fields.h"

namespace pi0 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the field image is laid out for a little-endian machine");

// ---------------------------------------------------------------------------
// The range of the branch-free path: |v| from 2^-16 (about 1.5E-05) up to,
// not including, 1.0E+07. Above it the fixed form ends; below it |v| * 10^k
// with k up to 12 would no longer be exact in double precision.

constexpr int kFractionBits = 23;
constexpr int kExponentBias = 127;
constexpr uint32_t kMagnitudeMask = 0x7FFF'FFFFu;
constexpr uint32_t kHiddenBit = 0x0080'0000u;

constexpr int kLowestBinade = -16;
constexpr int kHighestBinade = 23;
constexpr uint32_t kLowestBiasedExponent = kLowestBinade + kExponentBias;
constexpr uint32_t kFastLowestBits = kLowestBiasedExponent << kFractionBits;
constexpr uint32_t kFastEndBits = std::bit_cast<uint32_t>(1.0e7f);

// Decimal exponents of the values in the range: floor(log10 |v|) from -5 to 6.
constexpr int kLowestDecimalExponent = -5;
constexpr int kHighestDecimalExponent = 6;
constexpr int kDecimalExponentCount = kHighestDecimalExponent - kLowestDecimalExponent + 1;

constexpr std::array<uint64_t, 13> kPowersOfTen = [] {
  std::array<uint64_t, 13> powers{};
  uint64_t power = 1;
  for (uint64_t& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

bool in_fast_range(uint32_t magnitude_bits) {
  return magnitude_bits - kFastLowestBits < kFastEndBits - kFastLowestBits;
}

// ---------------------------------------------------------------------------
// The decimal exponent floor(log10 |v|) of every value in the range, exactly.
// A binade [2^b, 2^(b+1)) spans a factor 2 and so holds at most one power of
// ten: below the smallest float that reaches it the exponent is one less than
// from there on.

struct BinadeDecade {
  int32_t layout_below;      // floor(log10 2^b), counted from the lowest decimal exponent
  uint32_t next_power_bits;  // smallest float >= 10^(floor(log10 2^b) + 1), or 2^(b+1)
};

// 10^j <= 2^b, decided in integers.
constexpr bool power_of_ten_at_most(int j, int b) {
  if (j >= 0 && b < 0) return false;
  if (j < 0 && b >= 0) return true;
  if (j >= 0) return kPowersOfTen[static_cast<size_t>(j)] <= (uint64_t{1} << b);
  return (uint64_t{1} << -b) <= kPowersOfTen[static_cast<size_t>(-j)];
}

// The least significand S (hidden bit included) with S * 2^(b-23) >= 10^j,
// for the first power of ten 10^j above 2^b.
constexpr uint64_t least_significand_reaching(int j, int b) {
  const int scale = kFractionBits - b;  // 0 to 39
  if (j >= 0) return kPowersOfTen[static_cast<size_t>(j)] << scale;
  const uint64_t power = kPowersOfTen[static_cast<size_t>(-j)];
  const uint64_t numerator = uint64_t{1} << scale;
  return (numerator + power - 1) / power;
}

// Indexed by the biased exponent of any float. Outside the range every entry
// points at a stand-in layout, so that the table lookups stay valid for
// values that the reference will format.
constexpr int kBiasedExponentCount = 256;
constexpr int kStandInLayout = kDecimalExponentCount;

constexpr std::array<BinadeDecade, kBiasedExponentCount> kDecades = [] {
  std::array<BinadeDecade, kBiasedExponentCount> table{};
  for (BinadeDecade& entry : table) entry = {kStandInLayout, ~uint32_t{0}};
  for (int b = kLowestBinade; b <= kHighestBinade; ++b) {
    int j = kLowestDecimalExponent - 1;
    while (power_of_ten_at_most(j + 1, b)) ++j;
    const uint32_t binade_bits = static_cast<uint32_t>(b + kExponentBias) << kFractionBits;
    const uint64_t significand = least_significand_reaching(j + 1, b);
    // The top binade reaches 10^7, where the fixed form ends: from there on
    // the stand-in takes over.
    const uint32_t next_bits = significand < 2 * kHiddenBit
                                   ? binade_bits + static_cast<uint32_t>(significand - kHiddenBit)
                                   : binade_bits + kHiddenBit;
    table[static_cast<size_t>(b + kExponentBias)] = {j - kLowestDecimalExponent, next_bits};
  }
  return table;
}();

// ---------------------------------------------------------------------------
// The layout of a field by decimal exponent e
//
// The 15 columns and one scratch byte behind them (which the next field or
// the record end overwrites) are built as two 64-bit words, column 1 in the
// low byte of the first. The value is turned into eight digits; columns 4 to
// 11 take the last seven with a point among them, column 3 the first or a
// blank, columns 1 and 2 blanks or the sign, columns 12 to 15 the exponent or
// blanks:
//   fixed form, |v| >= 1 (e >= 0):  the first digit is a leading 0 and is not
//       shown, the point goes after e + 1 digits, the sign into column 3;
//   fixed form, |v| < 1 (e = -1):   "0", the point, seven decimals;
//   exponent form (e < -1):         the first digit, the point, seven digits.

struct alignas(64) FieldLayout {
  double scale;                // 10^k, k the number of digits behind the units digit
  uint64_t before_point;       // mask of the digit bytes in front of the point
  uint64_t point;              // the point in its byte
  uint64_t columns_9_on;       // columns 12 to 15 and the scratch byte, in place
  uint32_t digits_limit;       // 10^(digit count): reached only by rounding up
  uint32_t first_digit;        // mask of column 3 where it shows the first digit
  uint32_t columns_1_to_3[2];  // by sign, with column 3 zero where it shows a digit
};

constexpr uint32_t three_columns(char first, char second, char third) {
  return static_cast<uint32_t>(static_cast<unsigned char>(first)) |
         (static_cast<uint32_t>(static_cast<unsigned char>(second)) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(third)) << 16);
}

constexpr FieldLayout make_layout(int e) {
  const bool fixed = e >= -1;
  const int digit_count = fixed ? 7 : 8;
  const int point = fixed ? e + 1 : 0;  // among the last seven digits
  FieldLayout layout{};
  layout.scale = static_cast<double>(kPowersOfTen[static_cast<size_t>(digit_count - 1 - e)]);
  layout.before_point = (uint64_t{1} << (8 * point)) - 1;
  layout.point = uint64_t{'.'} << (8 * point);
  uint64_t tail = 0x2020'2020u;
  if (!fixed) {
    const int magnitude = -e;
    tail = 'E' | (uint64_t{'-'} << 8) | (uint64_t('0' + magnitude / 10) << 16) |
           (uint64_t('0' + magnitude % 10) << 24);
  }
  layout.columns_9_on = (tail << 24) | (uint64_t{' '} << 56);
  layout.digits_limit = static_cast<uint32_t>(kPowersOfTen[static_cast<size_t>(digit_count)]);
  const bool first_digit_shown = e < 0;
  layout.first_digit = first_digit_shown ? 0xFF'0000u : 0;
  if (first_digit_shown) {
    layout.columns_1_to_3[0] = three_columns(' ', ' ', '\0');
    layout.columns_1_to_3[1] = three_columns(' ', '-', '\0');
  } else {
    layout.columns_1_to_3[0] = three_columns(' ', ' ', ' ');
    layout.columns_1_to_3[1] = three_columns(' ', ' ', '-');
  }
  return layout;
}

// One layout per decimal exponent, and the stand-in behind them.
constexpr std::array<FieldLayout, kDecimalExponentCount + 1> kLayouts = [] {
  std::array<FieldLayout, kDecimalExponentCount + 1> table{};
  for (int index = 0; index < kDecimalExponentCount; ++index)
    table[static_cast<size_t>(index)] = make_layout(index + kLowestDecimalExponent);
  table[kStandInLayout] = make_layout(kHighestDecimalExponent);
  return table;
}();

// ---------------------------------------------------------------------------
// Digits

// An exact double in [0, 2^52) rounded to an integer, ties to even: adding
// 2^52 leaves no room for fraction bits, and the addition rounds to nearest.
[[gnu::always_inline]] inline uint64_t round_to_integer(double exact) {
  constexpr double kNoFractionBits = 0x1p52;
  return std::bit_cast<uint64_t>(exact + kNoFractionBits) -
         std::bit_cast<uint64_t>(kNoFractionBits);
}

constexpr uint64_t kDigitsEnd = 100'000'000;

// The four ASCII digits of every n < 10^4, the leading digit in the low byte.
// One entry more serves the upper half of 10^8, which a value that rounds up
// to one digit more reaches before it is left to the reference.
constexpr std::array<uint32_t, 10'001> kFourDigits = [] {
  std::array<uint32_t, 10'001> table{};
  for (uint32_t n = 0; n < table.size(); ++n) {
    table[n] = ('0' + n / 1000) | (('0' + n / 100 % 10) << 8) | (('0' + n / 10 % 10) << 16) |
               (('0' + n % 10) << 24);
  }
  return table;
}();

// The eight decimal digits of n < 10^8 as ASCII, the leading digit in the low
// byte; n = 10^8 stays inside the table.
[[gnu::always_inline]] inline uint64_t eight_digits(uint32_t n) {
  const uint32_t upper = n / 10'000;
  return kFourDigits[upper] | (uint64_t{kFourDigits[n - upper * 10'000]} << 32);
}

// ---------------------------------------------------------------------------
// One field

struct FieldImage {
  uint64_t columns_1_to_8;
  uint64_t columns_9_to_16;
  bool fast;
};

[[gnu::always_inline]] inline FieldImage single_field_image(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude_bits = bits & kMagnitudeMask;
  const uint32_t negative = bits >> 31;
  const bool in_range = in_fast_range(magnitude_bits);

  const BinadeDecade decade = kDecades[magnitude_bits >> kFractionBits];
  const FieldLayout& layout = kLayouts[static_cast<size_t>(decade.layout_below) +
                                       (magnitude_bits >= decade.next_power_bits ? 1 : 0)];

  // |v| * 10^k is exact; its rounding to an integer gives the digits. A value
  // that rounds up to one digit more is left to the reference. Outside the
  // range the digits are garbage that only has to keep its table index valid.
  const double magnitude = static_cast<double>(std::bit_cast<float>(magnitude_bits));
  const uint64_t scaled = round_to_integer(magnitude * layout.scale);
  const bool fast = in_range & (scaled != layout.digits_limit);
  const uint32_t digit_value = static_cast<uint32_t>(std::min<uint64_t>(scaled, kDigitsEnd));

  const uint64_t digits = eight_digits(digit_value);
  const uint64_t last_seven = digits >> 8;
  const uint64_t body = (last_seven & layout.before_point) | layout.point |
                        ((last_seven & ~layout.before_point) << 8);
  const uint64_t low =
      layout.columns_1_to_3[negative] | ((digits << 16) & layout.first_digit) | (body << 24);
  const uint64_t high = (body >> 40) | layout.columns_9_on;
  return {low, high, fast};
}

// Writes the 15 columns and the scratch byte behind them.
[[gnu::always_inline]] inline void store_field_and_scratch(char* out, const FieldImage& field) {
  std::memcpy(out, &field.columns_1_to_8, 8);
  std::memcpy(out + 8, &field.columns_9_to_16, 8);
}

}  // namespace

char* format_event_record(char* out, float px, float py, float pz, float epi0) {
  // Each field spills a scratch byte into the next, the last into the CR.
  const FieldImage x = single_field_image(px);
  store_field_and_scratch(out, x);
  const FieldImage y = single_field_image(py);
  store_field_and_scratch(out + kSingleFieldWidth, y);
  const FieldImage z = single_field_image(pz);
  store_field_and_scratch(out + 2 * kSingleFieldWidth, z);
  const FieldImage e = single_field_image(epi0);
  store_field_and_scratch(out + 3 * kSingleFieldWidth, e);
  std::memcpy(out + 4 * kSingleFieldWidth, "\r\n", 2);
  const unsigned fast_fields = static_cast<unsigned>(x.fast) | static_cast<unsigned>(y.fast) << 1 |
                               static_cast<unsigned>(z.fast) << 2 |
                               static_cast<unsigned>(e.fast) << 3;
  if (fast_fields != 0xF) [[unlikely]] {
    const float values[4] = {px, py, pz, epi0};
    for (int field = 0; field < 4; ++field) {
      if ((fast_fields & (1u << field)) == 0)
        format_single_reference(out + field * kSingleFieldWidth, values[field]);
    }
  }
  return out + kEventRecordLength;
}

char* format_single(char* out, float value) {
  const FieldImage image = single_field_image(value);
  if (!image.fast) return format_single_reference(out, value);
  std::memcpy(out, &image.columns_1_to_8, 8);
  std::memcpy(out + 8, &image.columns_9_to_16, kSingleFieldWidth - 8);
  return out + kSingleFieldWidth;
}

bool single_field_is_fast(float value) {
  return single_field_image(value).fast;
}

}  // namespace pi0
