#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kinematics/lorentz.h"

namespace {

using FourVector = std::array<double, 4>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FourVector boosted_direct(const FourVector& frame, FourVector vector) {
  pi0::LORENTZ_DIRECT(frame.data(), vector.data());
  return vector;
}

FourVector boosted_inverse(const FourVector& frame, FourVector vector) {
  pi0::LORENTZ_INVERSE(frame.data(), vector.data());
  return vector;
}

double momentum_of(const FourVector& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double mass_of(const FourVector& v) {
  return std::sqrt(v[3] * v[3] - momentum_of(v) * momentum_of(v));
}

double largest_component(const FourVector& v) {
  return std::max({std::abs(v[0]), std::abs(v[1]), std::abs(v[2]), std::abs(v[3])});
}

double invariant_of(const FourVector& v) {
  return v[3] * v[3] - v[0] * v[0] - v[1] * v[1] - v[2] * v[2];
}

double squared_sum_of(const FourVector& v) {
  return v[3] * v[3] + v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

std::string describe(const FourVector& v) {
  std::ostringstream text;
  text.precision(17);
  text << "(" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << ")";
  return text.str();
}

// Every component within one absolute tolerance: the boosts mix all four
// components, so the rounding error of each is set by the size of the whole
// vector, not by the size of that component.
void expect_components_near(const FourVector& actual, const FourVector& expected,
                            double tolerance) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
  }
}

void expect_same_bits(const FourVector& actual, const FourVector& expected) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[i]), std::bit_cast<std::uint64_t>(expected[i]))
        << "component " << i;
  }
}

// The boost along +z written out from the textbook formula, with gamma and
// beta*gamma taken as E / m and |p| / m of the frame rather than from beta.
FourVector boost_along_z(const FourVector& frame, const FourVector& v) {
  const double mass = mass_of(frame);
  const double gamma = frame[3] / mass;
  const double beta_gamma = momentum_of(frame) / mass;
  return {v[0], v[1], gamma * v[2] - beta_gamma * v[3], gamma * v[3] - beta_gamma * v[2]};
}

FourVector unboost_along_z(const FourVector& frame, const FourVector& v) {
  const double mass = mass_of(frame);
  const double gamma = frame[3] / mass;
  const double beta_gamma = momentum_of(frame) / mass;
  return {v[0], v[1], gamma * v[2] + beta_gamma * v[3], gamma * v[3] + beta_gamma * v[2]};
}

// Parameterised cases carry a name, so that the test log names them.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------
// A frame vector taken into its own rest frame.

struct RestFrameCase {
  const char* name;
  FourVector frame;
  double mass;  // worked out by hand
};

class LorentzOwnRestFrame : public testing::TestWithParam<RestFrameCase> {};

// Tolerance 1e-13 of the frame energy for every component: about ten roundings
// of numbers of the size of E, with gamma close to 1 in all these cases.
TEST_P(LorentzOwnRestFrame, DirectGivesMassAtRestAndInverseGivesFrameBack) {
  const RestFrameCase& c = GetParam();
  const double tolerance = 1e-13 * c.frame[3];
  expect_components_near(boosted_direct(c.frame, c.frame), {0.0, 0.0, 0.0, c.mass}, tolerance);
  expect_components_near(boosted_inverse(c.frame, {0.0, 0.0, 0.0, c.mass}), c.frame, tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LorentzOwnRestFrame,
    testing::Values(RestFrameCase{"Oblique", {100.0, 200.0, 300.0, 1000.0}, 927.3618495495704},
                    RestFrameCase{"ForwardOctant", {3.0, -4.0, 12.0, 85.0}, 84.0},
                    RestFrameCase{"BackwardOctant", {-4.0, -12.0, -3.0, 85.0}, 84.0},
                    RestFrameCase{"Transverse", {-120.0, 90.0, 0.0, 250.0}, 200.0},
                    RestFrameCase{"InYZPlane", {0.0, 300.0, 400.0, 1300.0}, 1200.0},
                    // pT exactly at the threshold (1e-5 squared and rooted is
                    // 1e-5 again): the azimuth is used, so y is turned away.
                    RestFrameCase{
                        "TransverseAtThreshold", {0.0, 1e-5, 0.0, 1e-4}, 9.9498743710662e-05}),
    case_name<RestFrameCase>);

TEST(LorentzSameArray, FrameBoostedInPlaceEndsAtRest) {
  FourVector frame = {100.0, 200.0, 300.0, 1000.0};
  pi0::LORENTZ_DIRECT(frame.data(), frame.data());
  expect_components_near(frame, {0.0, 0.0, 0.0, 927.3618495495704}, 1e-10);
}

// ---------------------------------------------------------------------------
// A frame moving along -z: theta = pi, phi = 0.

TEST(LorentzBackwardFrame, TurnsXAndZThenBoosts) {
  const FourVector frame = {0.0, 0.0, -300.0, 1000.0};
  const FourVector vector = {1.0, 2.0, 3.0, 10.0};

  // beta = 0.3; the turn by pi about y flips x and z.
  const double gamma = 1.0 / std::sqrt(1.0 - 0.3 * 0.3);
  const double beta_gamma = 0.3 * gamma;
  const double z_turned = -3.0;
  const FourVector by_hand = {-1.0, 2.0, gamma * z_turned - beta_gamma * 10.0,
                              -beta_gamma * z_turned + gamma * 10.0};

  const FourVector result = boosted_direct(frame, vector);
  expect_components_near(result, by_hand, 1e-13 * 10.0);
  // The same values to more digits, worked out in decimal arithmetic.
  EXPECT_NEAR(result[2], -6.2897090203315098, 1e-14);
  EXPECT_NEAR(result[3], 11.426304720268909, 1e-14);

  expect_components_near(boosted_inverse(frame, by_hand), vector, 1e-13 * 10.0);
}

// ---------------------------------------------------------------------------
// Frames along +z: no rotation at all, only the boost along z.

struct AlongZCase {
  const char* name;
  FourVector frame;
  FourVector vector;
};

class LorentzAlongZ : public testing::TestWithParam<AlongZCase> {};

TEST_P(LorentzAlongZ, OnlyTheOneDimensionalBoostActs) {
  const AlongZCase& c = GetParam();
  const FourVector direct = boosted_direct(c.frame, c.vector);
  const FourVector inverse = boosted_inverse(c.frame, c.vector);
  // cos theta is exactly 1 and sin theta and sin phi exactly 0: x and y must
  // come through untouched.
  EXPECT_EQ(direct[0], c.vector[0]);
  EXPECT_EQ(direct[1], c.vector[1]);
  EXPECT_EQ(inverse[0], c.vector[0]);
  EXPECT_EQ(inverse[1], c.vector[1]);
  // gamma up to about 7 here: each result is a difference of two products of
  // size gamma * |v|.
  const double gamma = c.frame[3] / mass_of(c.frame);
  const double tolerance = 1e-13 * gamma * largest_component(c.vector);
  expect_components_near(direct, boost_along_z(c.frame, c.vector), tolerance);
  expect_components_near(inverse, unboost_along_z(c.frame, c.vector), tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LorentzAlongZ,
    testing::Values(
        AlongZCase{"Beta06", {0.0, 0.0, 3.0, 5.0}, {1.0, 2.0, 3.0, 10.0}},
        AlongZCase{"Beta03NegativeEnergy", {0.0, 0.0, 300.0, 1000.0}, {-7.0, 5.0, 11.0, -4.0}},
        AlongZCase{"Beta099", {0.0, 0.0, 990.0, 1000.0}, {0.5, -0.25, -800.0, 900.0}},
        AlongZCase{"Slow", {0.0, 0.0, 1e-3, 1.0}, {1.0, 2.0, 3.0, 10.0}},
        AlongZCase{"PionGammaSeven", {0.0, 0.0, 139.0, 139.57}, {100.0, -30.0, 20.0, 110.0}}),
    case_name<AlongZCase>);

// The zero elements of the matrices are left out of the sums, not multiplied:
// an infinite component then does not reach a new component whose row has a
// zero in its column (0 * inf would make it NaN).
TEST(LorentzZeroElements, InfiniteComponentDoesNotReachUnrelatedComponents) {
  const FourVector frame = {0.0, 0.0, 300.0, 1000.0};
  // The first two rows of the direct matrix have no energy column.
  const FourVector direct = boosted_direct(frame, {1.0, 2.0, 3.0, kInf});
  EXPECT_EQ(direct[0], 1.0);
  EXPECT_EQ(direct[1], 2.0);
  // The last two rows of the inverse matrix have no y column, the last no x.
  const FourVector inverse = boosted_inverse(frame, {kInf, kInf, 3.0, 10.0});
  const FourVector by_hand = unboost_along_z(frame, {0.0, 0.0, 3.0, 10.0});
  EXPECT_NEAR(inverse[3], by_hand[3], 1e-12);
  EXPECT_TRUE(std::isnan(inverse[2])) << "-sin(theta) is a computed zero, so it is multiplied";
}

// ---------------------------------------------------------------------------
// Frames along the x and y axes and along -z, where the rotation is a signed
// permutation of the axes that can be written down by hand.

struct AxisCase {
  const char* name;
  FourVector frame;           // |p| = 300, E = 1000 in all cases
  std::array<int, 3> source;  // rotated component i is sign[i] * v[source[i]]
  std::array<double, 3> sign;
};

FourVector turned(const AxisCase& c, const FourVector& v) {
  return {c.sign[0] * v[c.source[0]], c.sign[1] * v[c.source[1]], c.sign[2] * v[c.source[2]], v[3]};
}

class LorentzAlongAxis : public testing::TestWithParam<AxisCase> {};

TEST_P(LorentzAlongAxis, RotatesMomentumOntoZThenBoosts) {
  const AxisCase& c = GetParam();
  const double gamma = c.frame[3] / mass_of(c.frame);
  for (const FourVector& vector :
       {FourVector{1.0, 2.0, 3.0, 10.0}, FourVector{-7.0, 5.0, 11.0, -4.0}}) {
    SCOPED_TRACE(describe(vector));
    const double tolerance = 1e-13 * gamma * largest_component(vector);
    const FourVector in_rest_frame = boost_along_z(c.frame, turned(c, vector));
    expect_components_near(boosted_direct(c.frame, vector), in_rest_frame, tolerance);
    expect_components_near(boosted_inverse(c.frame, in_rest_frame), vector, tolerance);
  }
  // Guards the table itself: the turn written down must bring the frame's own
  // momentum onto +z.
  expect_components_near(turned(c, c.frame), {0.0, 0.0, 300.0, 1000.0}, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LorentzAlongAxis,
    testing::Values(
        // theta = 0: no turn.
        AxisCase{"PlusZ", {0.0, 0.0, 300.0, 1000.0}, {0, 1, 2}, {1.0, 1.0, 1.0}},
        // theta = pi: x and z flip.
        AxisCase{"MinusZ", {0.0, 0.0, -300.0, 1000.0}, {0, 1, 2}, {-1.0, 1.0, -1.0}},
        // theta = pi/2, phi = 0: (x, y, z) -> (-z, y, x).
        AxisCase{"PlusX", {300.0, 0.0, 0.0, 1000.0}, {2, 1, 0}, {-1.0, 1.0, 1.0}},
        // theta = pi/2, phi = pi: (x, y, z) -> (-z, -y, -x).
        AxisCase{"MinusX", {-300.0, 0.0, 0.0, 1000.0}, {2, 1, 0}, {-1.0, -1.0, -1.0}},
        // theta = pi/2, phi = pi/2: (x, y, z) -> (-z, -x, y).
        AxisCase{"PlusY", {0.0, 300.0, 0.0, 1000.0}, {2, 0, 1}, {-1.0, -1.0, 1.0}},
        // theta = pi/2, phi = -pi/2: (x, y, z) -> (-z, x, -y).
        AxisCase{"MinusY", {0.0, -300.0, 0.0, 1000.0}, {2, 0, 1}, {-1.0, 1.0, -1.0}}),
    case_name<AxisCase>);

// ---------------------------------------------------------------------------
// Transverse momentum below 1e-5: the azimuth is taken as 0.

// pT = 1e-6 against pz = 300: 300^2 + 1e-12 rounds to 300^2, so |p|, cos theta
// (exactly 1) and sin theta (exactly 0) are the same doubles as for pT = 0, and
// the azimuth is not used. The result must then be the same bit for bit as for
// the frame without transverse momentum, for either sign and axis of pT.
TEST(LorentzTinyTransverseMomentum, SameBitsAsWithoutItWhenThetaRoundsToZero) {
  const FourVector without = {0.0, 0.0, 300.0, 1000.0};
  const FourVector vector = {1.0, 2.0, 3.0, 10.0};
  for (const FourVector& frame :
       {FourVector{1e-6, 0.0, 300.0, 1000.0}, FourVector{-1e-6, 0.0, 300.0, 1000.0},
        FourVector{0.0, 1e-6, 300.0, 1000.0}}) {
    SCOPED_TRACE(describe(frame));
    expect_same_bits(boosted_direct(frame, vector), boosted_direct(without, vector));
    expect_same_bits(boosted_inverse(frame, vector), boosted_inverse(without, vector));
  }
}

// With |p| of the same small size as pT, theta is large, and the azimuth taken
// as 0 shows: the turn is by theta = acos(pz / |p|) about y only, even for a
// frame whose momentum lies in the y-z plane (which then is not brought onto z).
struct SmallTransverseCase {
  const char* name;
  FourVector frame;
  FourVector vector;
};

class LorentzSmallTransverseMomentum : public testing::TestWithParam<SmallTransverseCase> {};

TEST_P(LorentzSmallTransverseMomentum, TurnsAboutYByThetaOnly) {
  const SmallTransverseCase& c = GetParam();
  const FourVector& v = c.vector;
  const double momentum = momentum_of(c.frame);
  const double cos_theta = c.frame[2] / momentum;
  const double sin_theta = std::hypot(c.frame[0], c.frame[1]) / momentum;
  const FourVector turned_about_y = {cos_theta * v[0] - sin_theta * v[2], v[1],
                                     sin_theta * v[0] + cos_theta * v[2], v[3]};
  const FourVector by_hand = boost_along_z(c.frame, turned_about_y);

  const double gamma = c.frame[3] / mass_of(c.frame);
  const double tolerance = 1e-12 * gamma * largest_component(v);
  expect_components_near(boosted_direct(c.frame, v), by_hand, tolerance);
  expect_components_near(boosted_inverse(c.frame, by_hand), v, tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LorentzSmallTransverseMomentum,
    testing::Values(
        // theta = acos(0.8), momentum along y-z: x gets -0.6 * pz, y keeps py.
        SmallTransverseCase{"FrameItself", {0.0, 6e-6, 8e-6, 2e-5}, {0.0, 6e-6, 8e-6, 2e-5}},
        SmallTransverseCase{"YZPlane", {0.0, 6e-6, 8e-6, 2e-5}, {1.0, 2.0, 3.0, 10.0}},
        SmallTransverseCase{"Backward", {-5e-6, 5e-6, -1e-5, 3e-5}, {-7.0, 5.0, 11.0, -4.0}},
        SmallTransverseCase{"MostlyX", {9e-6, -1e-6, 2e-6, 1e-4}, {1.0, 2.0, 3.0, 10.0}}),
    case_name<SmallTransverseCase>);

// ---------------------------------------------------------------------------
// Frames at rest: |p| <= 1e-9 leaves the vector alone, bit for bit.

struct FrameCase {
  const char* name;
  FourVector frame;
};

class LorentzFrameAtRest : public testing::TestWithParam<FrameCase> {};

TEST_P(LorentzFrameAtRest, LeavesVectorUnchanged) {
  const FourVector& frame = GetParam().frame;
  for (const FourVector& vector :
       {FourVector{1.0, 2.0, 3.0, 10.0}, FourVector{-0.0, 1e300, -kInf, kNaN},
        FourVector{4.9e-324, -1e-310, 0.0, -0.0}}) {
    SCOPED_TRACE(describe(vector));
    expect_same_bits(boosted_direct(frame, vector), vector);
    expect_same_bits(boosted_inverse(frame, vector), vector);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, LorentzFrameAtRest,
                         testing::Values(FrameCase{"Exactly", {0.0, 0.0, 0.0, 134.9768}},
                                         FrameCase{"SignedZeros", {-0.0, 0.0, -0.0, 1e-20}},
                                         FrameCase{"Tiny", {1e-10, -2e-10, 5e-10, 1.0}},
                                         // (1e-9)^2 rooted is 1e-9 again: on the threshold.
                                         FrameCase{"ThresholdAlongZ", {0.0, 0.0, 1e-9, 1.0}},
                                         FrameCase{"ThresholdAlongY", {0.0, -1e-9, 0.0, 1.0}}),
                         case_name<FrameCase>);

TEST(LorentzRestThreshold, JustAboveThresholdBoosts) {
  // beta = 2e-9, gamma rounds to 1: only the beta*gamma terms act.
  const FourVector frame = {0.0, 0.0, 2e-9, 1.0};
  const FourVector direct = boosted_direct(frame, {1.0, 2.0, 3.0, 10.0});
  EXPECT_NEAR(direct[2], 3.0 - 2e-8, 1e-15);
  EXPECT_NEAR(direct[3], 10.0 - 6e-9, 1e-15);
  const FourVector inverse = boosted_inverse(frame, {1.0, 2.0, 3.0, 10.0});
  EXPECT_NEAR(inverse[2], 3.0 + 2e-8, 1e-15);
  EXPECT_NEAR(inverse[3], 10.0 + 6e-9, 1e-15);
}

// ---------------------------------------------------------------------------
// Frames that are not time-like have no rest frame: the result is all NaN.

class LorentzNotTimeLike : public testing::TestWithParam<FrameCase> {};

TEST_P(LorentzNotTimeLike, GivesNaNFromBothRoutines) {
  const FourVector& frame = GetParam().frame;
  for (const FourVector& result : {boosted_direct(frame, {1.0, 2.0, 3.0, 10.0}),
                                   boosted_inverse(frame, {1.0, 2.0, 3.0, 10.0})}) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(result[i])) << "component " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, LorentzNotTimeLike,
                         testing::Values(FrameCase{"EnergyBelowMomentum",
                                                   {100.0, 200.0, 300.0, 300.0}},
                                         FrameCase{"Massless", {0.0, 300.0, 400.0, 500.0}},
                                         FrameCase{"MasslessBackward", {0.0, 0.0, -300.0, 300.0}},
                                         FrameCase{"ZeroEnergy", {100.0, 200.0, 300.0, 0.0}},
                                         FrameCase{"NegativeEnergy", {3.0, 4.0, 0.0, -10.0}},
                                         FrameCase{"ZeroVector", {0.0, 0.0, 0.0, 0.0}},
                                         FrameCase{"NegativeEnergyAtRest", {0.0, 0.0, 0.0, -1.0}},
                                         FrameCase{"NaNInX", {kNaN, 0.0, 300.0, 1000.0}},
                                         FrameCase{"NaNInZ", {0.0, 0.0, kNaN, 1000.0}},
                                         FrameCase{"NaNEnergy", {100.0, 200.0, 300.0, kNaN}},
                                         FrameCase{"NaNEnergyAtRest", {0.0, 0.0, 0.0, kNaN}},
                                         FrameCase{"InfiniteMomentum", {kInf, 0.0, 0.0, kInf}}),
                         case_name<FrameCase>);

TEST(LorentzBarelyTimeLike, FrameGivesFiniteResult) {
  const FourVector frame = {0.0, 300.0, 400.0, std::nextafter(500.0, 1000.0)};
  for (const FourVector& result : {boosted_direct(frame, {1.0, 2.0, 3.0, 10.0}),
                                   boosted_inverse(frame, {1.0, 2.0, 3.0, 10.0})}) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(result[i])) << "component " << i;
  }
}

// ---------------------------------------------------------------------------
// The exact doubles: every derived quantity, matrix element, product and sum is
// rounded on its own in a fixed order, so results are reproducible bit
// for bit on any IEEE machine. The expected values were replayed outside this
// code in plain double arithmetic, one rounding per operation in that order.

struct ExactCase {
  const char* name;
  FourVector frame;
  FourVector vector;
  FourVector direct;
  FourVector inverse;
};

class LorentzExactRounding : public testing::TestWithParam<ExactCase> {};

TEST_P(LorentzExactRounding, GivesTheDoublesOfAPlainReplay) {
  const ExactCase& c = GetParam();
  expect_same_bits(boosted_direct(c.frame, c.vector), c.direct);
  expect_same_bits(boosted_inverse(c.frame, c.vector), c.inverse);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LorentzExactRounding,
    testing::Values(ExactCase{"Oblique",
                              {100.0, 200.0, 300.0, 1000.0},
                              {5.0, -3.0, 2.0, 20.0},
                              {-0x1.8dc5a71cd5d09p+0, -0x1.7414eb0abf141p+2, -0x1.a8392d4c14db6p+2,
                               0x1.5070314f16c00p+4},
                              {0x1.cd630c1d4b654p+2, 0x1.ed72e1a457dacp+2, 0x1.4d821b7acd7b4p+2,
                               0x1.65f9dc6bc6cd3p+4}},
                    ExactCase{"Asymmetric",
                              {-37.5, 812.25, -90.125, 1234.5},
                              {-7.0, 5.0, 11.0, -4.0},
                              {-0x1.709a67889fbafp+3, 0x1.b0c3e78a532a3p+2, 0x1.1f51f51ab9768p+3,
                               -0x1.1e435cf62a118p+3},
                              {-0x1.62a469ec139c3p+2, 0x1.737be7118c656p+3, 0x1.6eab18226469cp+2,
                               0x1.1921588a297a6p+2}},
                    ExactCase{"SmallUnits",
                              {0.1, -0.2, 0.3, 0.5},
                              {134.9768, -20.0, 75.5, 160.0},
                              {0x1.19f0db9ee2192p+4, 0x1.bf216e8535564p+6, -0x1.2bea6b890e2b0p+4,
                               0x1.e0a316981bc62p+6},
                              {0x1.b4afa50f5a53cp+6, -0x1.07107d8ca90d8p+8, 0x1.36a443c6d4350p+7,
                               0x1.466272b7d7232p+8}},
                    // Two cases whose last bits depend on the order of the roundings
                    // in gamma, |p|, the matrix elements and the sums.
                    ExactCase{"OrderSensitiveA",
                              {304.94, 49.6, -64.77, 784.09},
                              {42.0, -2.0, -3.0, -8.0},
                              {-0x1.60418055d9186p+2, -0x1.16f1412d47006p+3, 0x1.815ed2f01421cp+5,
                               -0x1.ab756890ee547p+4},
                              {-0x1.d7fe8c942f043p+3, -0x1.1b3a025ef65f9p+2, -0x1.3db21c38dc9d2p+5,
                               -0x1.41e2b6b735dd0p+3}},
                    ExactCase{"OrderSensitiveB",
                              {-659.7, -86.09, 471.01, 923.9},
                              {-9.0, 35.0, -26.0, 29.0},
                              {0x1.7c28a977e55d9p+4, -0x1.1ef67699f1634p+5, -0x1.3a9cd35a1a66ap+6,
                               0x1.4c2e75cb841e1p+6},
                              {0x1.4cb2ba5b8bb78p+3, -0x1.0f851b9dbc64fp+5, 0x1.b59dedacd2a70p+2,
                               0x1.9c0209899cf3cp+3}},
                    // pT below 1e-5: azimuth taken as 0.
                    ExactCase{"TinyTransverse",
                              {9e-6, -1e-6, 2e-6, 1e-4},
                              {1.0, 2.0, 3.0, 10.0},
                              {-0x1.5b5bb647f36b2p+1, 0x1.0000000000000p+1, 0x1.65f25ee2c70eap-1,
                               0x1.3c8bde97cdcbep+3},
                              {0x1.044d0f1c4046ep+2, 0x1.0000000000000p+1, -0x1.01a600a82a8e6p-3,
                               0x1.4a537e1f9329fp+3}}),
    case_name<ExactCase>);

// ---------------------------------------------------------------------------
// Properties over random frames and vectors.

// gamma is kept at or below 10 so that a relative tolerance of 1e-12 means
// something: rounding errors grow like gamma^2 * 1.1e-16 (the boost and its
// inverse each stretch components by up to gamma * (1 + beta), and 1 - beta^2
// loses digits as beta approaches 1), i.e. about 1e-14 at gamma = 10. A much
// faster frame would need a looser bound to pass, which would hide real faults.
constexpr double kLargestGamma = 10.0;
constexpr int kRandomCases = 4000;

struct RandomCase {
  FourVector frame;
  FourVector vector;
};

std::vector<RandomCase> random_cases() {
  std::mt19937_64 engine(0x5eed1e55u);
  std::uniform_real_distribution<double> component(-1000.0, 1000.0);
  std::vector<RandomCase> cases;
  cases.reserve(kRandomCases);
  for (int i = 0; i < kRandomCases; ++i) {
    RandomCase c;
    for (int k = 0; k < 3; ++k) c.frame[k] = component(engine);
    const double momentum = momentum_of(c.frame);
    // E / m = sqrt(1 + (|p| / m)^2) <= kLargestGamma.
    const double lightest =
        std::max(1.0, momentum / std::sqrt(kLargestGamma * kLargestGamma - 1.0));
    const double mass = std::uniform_real_distribution<double>(lightest, 1000.0)(engine);
    c.frame[3] = std::sqrt(momentum * momentum + mass * mass);

    for (int k = 0; k < 4; ++k) c.vector[k] = component(engine);
    if (i % 2 == 0) {
      // Every other vector is a particle; the rest have any energy, also
      // space-like ones and negative energies.
      const double vector_mass = std::uniform_real_distribution<double>(1.0, 1000.0)(engine);
      const double vector_momentum = momentum_of(c.vector);
      c.vector[3] = std::sqrt(vector_momentum * vector_momentum + vector_mass * vector_mass);
    }
    cases.push_back(c);
  }
  return cases;
}

// The round trip is compared against the largest absolute component of the
// vector (its energy included): both matrices mix all four components, so
// the absolute error of any one is a multiple of the largest, and a vector
// with a near-zero component must not demand that component to many digits.
TEST(LorentzRandomFrames, InverseUndoesDirectAndDirectUndoesInverse) {
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE("frame " + describe(c.frame) + " vector " + describe(c.vector));
    const double tolerance = 1e-12 * largest_component(c.vector);
    expect_components_near(boosted_inverse(c.frame, boosted_direct(c.frame, c.vector)), c.vector,
                           tolerance);
    expect_components_near(boosted_direct(c.frame, boosted_inverse(c.frame, c.vector)), c.vector,
                           tolerance);
  }
}

// E^2 - p^2 is a difference of large squares and may be near zero, so it is
// compared relative to E^2 + p^2, the size of the terms that cancel.
TEST(LorentzRandomFrames, KeepsTheInvariantMass) {
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE("frame " + describe(c.frame) + " vector " + describe(c.vector));
    const double tolerance = 1e-12 * squared_sum_of(c.vector);
    EXPECT_NEAR(invariant_of(boosted_direct(c.frame, c.vector)), invariant_of(c.vector), tolerance);
    EXPECT_NEAR(invariant_of(boosted_inverse(c.frame, c.vector)), invariant_of(c.vector),
                tolerance);
  }
}

TEST(LorentzRandomFrames, FrameItselfEndsAtRest) {
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE("frame " + describe(c.frame));
    expect_components_near(boosted_direct(c.frame, c.frame), {0.0, 0.0, 0.0, mass_of(c.frame)},
                           1e-12 * c.frame[3]);
  }
}

// The same transformation built another way: the turn by -phi about z and by
// -theta about y from angles found with atan2, then the boost along z with
// gamma = E / m. This pins down the orientation of the x and y axes of the
// rest frame, which neither the round trip nor the invariant can see.
FourVector turned_and_boosted(const FourVector& frame, const FourVector& v) {
  const double phi = std::atan2(frame[1], frame[0]);
  const double theta = std::atan2(std::hypot(frame[0], frame[1]), frame[2]);
  const double x1 = std::cos(phi) * v[0] + std::sin(phi) * v[1];
  const double y1 = -std::sin(phi) * v[0] + std::cos(phi) * v[1];
  const double x2 = std::cos(theta) * x1 - std::sin(theta) * v[2];
  const double z2 = std::sin(theta) * x1 + std::cos(theta) * v[2];
  return boost_along_z(frame, {x2, y1, z2, v[3]});
}

// Tolerance relative to the larger of the vector and its image: the image can
// be up to about 2 * gamma times the size of the vector.
TEST(LorentzRandomFrames, DirectMatchesRotationThenBoost) {
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE("frame " + describe(c.frame) + " vector " + describe(c.vector));
    const FourVector expected = turned_and_boosted(c.frame, c.vector);
    const double scale = std::max(largest_component(c.vector), largest_component(expected));
    expect_components_near(boosted_direct(c.frame, c.vector), expected, 1e-12 * scale);
    expect_components_near(boosted_inverse(c.frame, expected), c.vector, 1e-12 * scale);
  }
}

}  // namespace
