#include "generator/azimuth.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "xsec/model.h"

namespace pi0 {
namespace {

// k = j * 2^15 + l with -2^14 <= l < 2^14: the table holds sin and cos of
// the azimuth a at k = j * 2^15 for j = 0 .. 2^9, and PHI differs from it by
// |d| <= TWOPI * 2^-10 < 2^-7.3. 513 entries of 64 bytes.
constexpr int kDrawBits = 24;
constexpr int kStepBits = 15;
constexpr uint32_t kHalfStep = uint32_t{1} << (kStepBits - 1);
constexpr size_t kTableSize = (size_t{1} << (kDrawBits - kStepBits)) + 1;

// TWOPI rounded to 12 significant bits: l * kShortTwoPi * 2^-24 has at most
// 26 and is exact, and within 2^-25.8 of d.
constexpr double kShortTwoPi = 3217.0 * 0x1p-9;

constexpr double azimuth_of_step(uint32_t k) {
  return TWOPI * static_cast<double>(static_cast<float>(k) * 0x1p-24f);
}

// ---------------------------------------------------------------------------
// Double-double arithmetic: a value is hi + lo with |lo| <= ulp(hi) / 2. Every
// step relies on each operation being rounded on its own (no contraction into
// fused multiply-adds), which the build guarantees.

struct DoubleDouble {
  double hi;
  double lo;
};

// a + b exactly, as the rounded sum and its error.
constexpr DoubleDouble two_sum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  return {sum, (a - a_part) + (b - b_part)};
}

// The same when |a| >= |b| (or a = 0).
constexpr DoubleDouble fast_two_sum(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// a = hi + lo with hi of at most 26 significant bits, so that products of
// such halves are exact.
constexpr DoubleDouble split(double a) {
  constexpr double kSplitter = 0x1p27 + 1.0;
  const double scaled = kSplitter * a;
  const double hi = scaled - (scaled - a);
  return {hi, a - hi};
}

// a * b exactly, with b already split.
constexpr DoubleDouble two_product(double a, double b, DoubleDouble b_halves) {
  const double product = a * b;
  const DoubleDouble a_halves = split(a);
  const double error = ((a_halves.hi * b_halves.hi - product) + a_halves.hi * b_halves.lo +
                        a_halves.lo * b_halves.hi) +
                       a_halves.lo * b_halves.lo;
  return {product, error};
}

constexpr DoubleDouble two_product(double a, double b) {
  return two_product(a, b, split(b));
}

constexpr DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble high = two_sum(a.hi, b.hi);
  const DoubleDouble low = two_sum(a.lo, b.lo);
  DoubleDouble sum = fast_two_sum(high.hi, high.lo + low.hi);
  sum = fast_two_sum(sum.hi, sum.lo + low.lo);
  return sum;
}

constexpr DoubleDouble negated(DoubleDouble a) {
  return {-a.hi, -a.lo};
}

constexpr DoubleDouble multiply(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble product = two_product(a.hi, b.hi);
  return fast_two_sum(product.hi, product.lo + (a.hi * b.lo + a.lo * b.hi));
}

constexpr DoubleDouble divide(DoubleDouble a, double b) {
  const double quotient = a.hi / b;
  const DoubleDouble back = two_product(quotient, b);
  const double remainder = ((a.hi - back.hi) - back.lo) + a.lo;
  return fast_two_sum(quotient, remainder / b);
}

// ---------------------------------------------------------------------------
// The table: sin and cos of each table angle to about 2^-100, from a
// reduction by pi/2 and Taylor series on [-pi/4, pi/4], all in double-double.

// pi/2 as the sum of three doubles, each the double nearest to what the
// previous ones leave; the rest is below 2^-163.
constexpr double kHalfPi[3] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54,
                               -0x1.f1976b7ed8fbcp-110};

struct SineCosine {
  DoubleDouble sine;
  DoubleDouble cosine;
};

// |r| <= pi/4: the terms fall below 2^-110 after about twenty steps.
constexpr SineCosine reduced_sine_cosine(DoubleDouble r) {
  const DoubleDouble r_squared = multiply(r, r);
  DoubleDouble sine = r;
  DoubleDouble sine_term = r;
  DoubleDouble cosine = {1.0, 0.0};
  DoubleDouble cosine_term = {1.0, 0.0};
  for (int n = 1; n < 40; ++n) {
    const double odd = 2.0 * n + 1.0;
    const double even = 2.0 * n;
    sine_term = divide(multiply(sine_term, r_squared), even * odd);
    cosine_term = divide(multiply(cosine_term, r_squared), (even - 1.0) * even);
    const bool subtract = (n % 2) != 0;
    sine = add(sine, subtract ? negated(sine_term) : sine_term);
    cosine = add(cosine, subtract ? negated(cosine_term) : cosine_term);
    if (cosine_term.hi < 0x1p-112 && cosine_term.hi > -0x1p-112) break;
  }
  return {sine, cosine};
}

// 0 <= x < 8.
constexpr SineCosine accurate_sine_cosine(double x) {
  const double quadrant = static_cast<double>(static_cast<int>(x / kHalfPi[0] + 0.5));
  DoubleDouble r = {x, 0.0};
  r = add(r, negated(two_product(quadrant, kHalfPi[0])));
  r = add(r, negated(two_product(quadrant, kHalfPi[1])));
  r = add(r, {-quadrant * kHalfPi[2], 0.0});
  const SineCosine reduced = reduced_sine_cosine(r);
  switch (static_cast<int>(quadrant) % 4) {
    case 0:
      return reduced;
    case 1:
      return {reduced.cosine, negated(reduced.sine)};
    case 2:
      return {negated(reduced.sine), negated(reduced.cosine)};
    default:
      return {negated(reduced.cosine), reduced.sine};
  }
}

// Two lanes of doubles, the sine in the first and the cosine in the second:
// both are formed by the same steps, which the processor then does for both
// at once.
typedef double Double2 __attribute__((vector_size(16)));
typedef int64_t Int2 __attribute__((vector_size(16)));

// For the table angle a: {sin a, cos a} as doubles and what they leave, and
// the slope {cos a, -sin a} split into halves of at most 26 significant bits.
struct alignas(64) TableEntry {
  double base[2];
  double base_rest[2];
  double slope_hi[2];
  double slope_lo[2];
};

using Table = std::array<TableEntry, kTableSize>;

constexpr TableEntry make_entry(uint32_t j) {
  const SineCosine value = accurate_sine_cosine(azimuth_of_step(j << kStepBits));
  const DoubleDouble cos_halves = split(value.cosine.hi);
  const DoubleDouble minus_sin_halves = split(-value.sine.hi);
  return {{value.sine.hi, value.cosine.hi},
          {value.sine.lo, value.cosine.lo},
          {cos_halves.hi, minus_sin_halves.hi},
          {cos_halves.lo, minus_sin_halves.lo}};
}

// Built by the compiler: about a million double-double operations.
constexpr Table kTable = [] {
  Table table{};
  for (uint32_t j = 0; j < kTableSize; ++j) table[j] = make_entry(j);
  return table;
}();

// The table angles themselves.
constexpr std::array<double, kTableSize> kTableAngles = [] {
  std::array<double, kTableSize> angles{};
  for (uint32_t j = 0; j < kTableSize; ++j) angles[j] = azimuth_of_step(j << kStepBits);
  return angles;
}();

// ---------------------------------------------------------------------------
// The guard
//
// With S + s = sin a, C + c = cos a from the table and the exact d = PHI - a,
//   sin PHI = S + C d + [s + c d + C (sin d - d) + S (cos d - 1) + s (cos d - 1)]
//   cos PHI = C - S d + [c - s d - S (sin d - d) + C (cos d - 1) + c (cos d - 1)]
// The first two terms are summed exactly, C d (and S d) split into an exact
// product and a rest below 2^-25.7; the bracket is summed in double, its last
// term left out. With |d| < 2^-7.3, |cos d - 1| < 2^-15.6 and
// |sin d - d| < 2^-24.6 the error of the result stays below 2^-66.3: the
// polynomial for cos d - 1 is within 2^-51.4 relative of its value (2^-67.1
// absolute), its product with S and the last sum round by at most 2^-69
// each, the term left out is below 2^-69.7, and the table, the other
// polynomial, the rest of the product and the other sums stay below 2^-74.5.
// kErrorBound allows twice that.
constexpr double kErrorBound = 0x1p-65;

// Where the library itself is not correctly rounded the exact value lies
// close to a midpoint between two doubles: on these azimuths within 0.016 of
// a unit in the last place for the library's FMA code and within 0.023 for
// its plain SSE2 code. A result is returned only when the exact value is
// further than 1/32 of a unit from every midpoint; tools/verify_azimuth shows
// that on every azimuth the library, either code, then agrees.
constexpr double kLibraryMargin = 1.0 - 2.0 / 32.0;

// Taylor coefficients of (sin d - d) / d^3 and (cos d - 1) / d^2, by powers
// of d^2.
constexpr Double2 kTaylor2 = {-1.0 / 6.0, -1.0 / 2.0};
constexpr Double2 kTaylor4 = {1.0 / 120.0, 1.0 / 24.0};
constexpr Double2 kTaylor6 = {-1.0 / 5040.0, -1.0 / 720.0};

constexpr int64_t kExponentBits = 0x7FF0'0000'0000'0000;
constexpr int64_t kMagnitudeBits = 0x7FFF'FFFF'FFFF'FFFF;

constexpr Double2 both(double value) {
  return Double2{value, value};
}

constexpr Double2 kJustBelowOne = both(1.0 - 0x1p-53);
constexpr Double2 kHalfSpacingWithMargin = both(0x1p-53 * kLibraryMargin);
constexpr Double2 kErrorBounds = both(kErrorBound);

Double2 masked(Double2 value, int64_t mask) {
  return reinterpret_cast<Double2>(reinterpret_cast<Int2>(value) & Int2{mask, mask});
}

// a + b exactly in each lane, as the rounded sums and their errors.
void two_sum(Double2 a, Double2 b, Double2& sum, Double2& error) {
  sum = a + b;
  const Double2 b_part = sum - a;
  const Double2 a_part = sum - b_part;
  error = (a - a_part) + (b - b_part);
}

// Lanes whose exact value hi + lo (lo the exact rest of the sum) lies, with
// every value within kErrorBound of it, further than the library's margin
// from the midpoints around hi, so that all of them round to hi. The half
// spacing is taken from the double just below |hi|: below a power of two the
// doubles lie twice as close, and the smaller spacing serves both sides.
// Zero and subnormal results never pass.
Int2 rounds_to_hi(Double2 hi, Double2 lo) {
  const Double2 magnitude = masked(hi, kMagnitudeBits);
  const Double2 below = magnitude * kJustBelowOne;
  const Double2 half_spacing_with_margin = masked(below, kExponentBits) * kHalfSpacingWithMargin;
  return masked(lo, kMagnitudeBits) + kErrorBounds < half_spacing_with_margin;
}

// The library's value for each lane the guard did not pass.
[[gnu::noinline]] AzimuthSinCos with_library(double PHI, Double2 value, Int2 certain,
                                             unsigned& from_library) {
  AzimuthSinCos result{value[0], value[1]};
  from_library = 0;
  if (certain[0] == 0) {
    result.sin_phi = std::sin(PHI);
    from_library |= kSineFromLibrary;
  }
  if (certain[1] == 0) {
    result.cos_phi = std::cos(PHI);
    from_library |= kCosineFromLibrary;
  }
  return result;
}

bool on_draw_grid(float r3, uint32_t& k) {
  const float scaled = r3 * 0x1p24f;
  if (!(scaled >= 0.0f && scaled < 0x1p24f)) return false;
  k = static_cast<uint32_t>(scaled);
  return static_cast<float>(k) == scaled;
}

}  // namespace

AzimuthSinCos azimuth_sin_cos(float r3, unsigned& from_library) {
  const double PHI = TWOPI * static_cast<double>(r3);
  uint32_t k = 0;
  if (!on_draw_grid(r3, k)) [[unlikely]]
    return with_library(PHI, Double2{}, Int2{}, from_library);
  const uint32_t j = (k + kHalfStep) >> kStepBits;
  const int32_t l = static_cast<int32_t>(k) - static_cast<int32_t>(j << kStepBits);
  const TableEntry& entry = kTable[j];

  // d = PHI - a exactly (the two lie within a factor 2, or a = 0), as a
  // short head and the small rest, also exact.
  const double d = PHI - kTableAngles[j];
  const double d_head = static_cast<double>(l) * (kShortTwoPi * 0x1p-24);
  const double d_rest = d - d_head;

  // sin d - d and cos d - 1 side by side, from their Taylor series.
  const double d_squared = d * d;
  const Double2 squares = both(d_squared);
  const Double2 corrections =
      Double2{d * d_squared, d_squared} * (kTaylor2 + squares * (kTaylor4 + squares * kTaylor6));
  const Double2 sin_d_minus_d = both(corrections[0]);
  const Double2 cos_d_minus_1 = both(corrections[1]);

  // sin PHI = S + C d + ..., cos PHI = C + (-S) d + ...: in both lanes
  // base + slope d + [base_rest + slope_rest d + slope (sin d - d) + base (cos d - 1)].
  Double2 base, base_rest, slope_hi, slope_lo;
  std::memcpy(&base, entry.base, sizeof base);
  std::memcpy(&base_rest, entry.base_rest, sizeof base_rest);
  std::memcpy(&slope_hi, entry.slope_hi, sizeof slope_hi);
  std::memcpy(&slope_lo, entry.slope_lo, sizeof slope_lo);
  const Double2 slope = slope_hi + slope_lo;
  const Double2 slope_rest = {base_rest[1], -base_rest[0]};

  // slope d = slope_hi d_head, exact (26 + 26 bits), and a rest below
  // 2^-25.7 whose rounding is far under the bound.
  const Double2 rise = slope_hi * both(d_head);
  const Double2 rise_rest = slope_lo * both(d_head) + slope * both(d_rest);
  Double2 head, head_error;
  two_sum(base, rise, head, head_error);

  Double2 tail = head_error + rise_rest;
  tail += base_rest;
  tail += slope_rest * both(d);
  tail += slope * sin_d_minus_d;
  tail += base * cos_d_minus_1;
  Double2 value, value_error;
  two_sum(head, tail, value, value_error);

  const Int2 certain = rounds_to_hi(value, value_error);
  if ((certain[0] & certain[1]) == 0) [[unlikely]]
    return with_library(PHI, value, certain, from_library);
  from_library = 0;
  return {value[0], value[1]};
}

AzimuthSinCos azimuth_sin_cos(float r3) {
  unsigned from_library = 0;
  return azimuth_sin_cos(r3, from_library);
}

}  // namespace pi0
