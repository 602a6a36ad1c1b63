// The exporter's parts on their own: SHA-256 against the published
// vectors, the event order, the detector of repeated random numbers, the
// polar angle across a bin, and the names of a scan directory against the
// one description they are made from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pi0hepmc/checksum.h"
#include "pi0hepmc/event_order.h"
#include "pi0hepmc/manifest_schema.h"
#include "pi0hepmc/polar_angle.h"
#include "pi0hepmc/repeats.h"

namespace {

using namespace pi0hepmc;

// ---------------------------------------------------------------------------
// SHA-256: the examples of FIPS 180-2 (and the NIST test vectors), hashed
// from a file as the manifest's checksums are.

struct ShaVector {
  const char* id;
  std::string message;
  const char* digest;
};

std::vector<ShaVector> sha_vectors() {
  return {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"FourHundredAndFortyEightBits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"MillionA", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

class Sha256Vectors : public ::testing::TestWithParam<ShaVector> {};

TEST_P(Sha256Vectors, FromAFile) {
  const ShaVector& vector = GetParam();
  char path[] = "/tmp/pi0hepmc-sha-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, vector.message.data(), vector.message.size()),
            static_cast<ssize_t>(vector.message.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  std::string hex;
  int error = 0;
  ASSERT_TRUE(sha256_of_descriptor(fd, hex, error)) << error;
  close(fd);
  unlink(path);
  EXPECT_EQ(hex, vector.digest);
  EXPECT_EQ(sha256_of_bytes(vector.message), vector.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, ::testing::ValuesIn(sha_vectors()),
                         [](const ::testing::TestParamInfo<ShaVector>& info) {
                           return std::string(info.param.id);
                         });

// ---------------------------------------------------------------------------
// The event order

std::vector<size_t> whole_order(const std::vector<int64_t>& events, std::optional<uint64_t> seed) {
  EventOrder order(events, seed);
  int64_t total = 0;
  for (int64_t n : events) total += n;
  std::vector<size_t> runs;
  for (int64_t i = 0; i < total; ++i) runs.push_back(order.next());
  return runs;
}

TEST(EventOrder, RunAfterRunWithoutASeed) {
  EXPECT_EQ(whole_order({2, 0, 3, 1}, std::nullopt), (std::vector<size_t>{0, 0, 2, 2, 2, 3}));
}

TEST(EventOrder, MixedTakesEveryEventOnceAndDependsOnlyOnTheSeed) {
  const std::vector<int64_t> events{5, 0, 300, 1, 77, 1000};
  const std::vector<size_t> first = whole_order(events, 3);
  std::vector<int64_t> taken(events.size(), 0);
  for (size_t run : first) ++taken[run];
  EXPECT_EQ(taken, events);
  EXPECT_EQ(whole_order(events, 3), first);
  EXPECT_NE(whole_order(events, 4), first);
}

// At every step the next run is chosen with probability proportional to
// the events it has left: the first choice over many seeds, and the choice
// after a run has been used up.
TEST(EventOrder, ChoiceProportionalToTheEventsLeft) {
  const std::vector<int64_t> events{1, 2, 3, 4, 10};
  std::vector<int> first(events.size(), 0);
  constexpr int kSeeds = 20000;
  for (uint64_t seed = 0; seed < kSeeds; ++seed) {
    EventOrder order(events, seed);
    ++first[order.next()];
  }
  double chi_square = 0;
  for (size_t k = 0; k < events.size(); ++k) {
    const double expected = kSeeds * static_cast<double>(events[k]) / 20.0;
    chi_square += (first[k] - expected) * (first[k] - expected) / expected;
  }
  // 4 degrees of freedom: exceeded with probability 0.001 above 18.47.
  EXPECT_LT(chi_square, 18.47);
}

// ---------------------------------------------------------------------------
// Repeated random numbers

std::vector<EventPrint> random_print(std::mt19937_64& engine, size_t n) {
  std::uniform_real_distribution<double> energy(4680.0, 5200.0);
  std::uniform_real_distribution<double> phi(-std::numbers::pi, std::numbers::pi);
  std::vector<EventPrint> print;
  for (size_t i = 0; i < n; ++i) {
    // Energies as written: single precision of 7 significant digits.
    const double e = std::round(energy(engine) * 1000) / 1000;
    print.push_back({static_cast<float>(e), phi(engine)});
  }
  return print;
}

TEST(RepeatDetector, IndependentRunsPass) {
  std::mt19937_64 engine(1);
  RepeatDetector detector;
  for (int run = 0; run < 200; ++run) EXPECT_FALSE(detector.add(random_print(engine, 256)));
}

TEST(RepeatDetector, TheSameDrawsAtShiftedPositionsAreFound) {
  std::mt19937_64 engine(2);
  const std::vector<EventPrint> draws = random_print(engine, 600);
  RepeatDetector detector;
  EXPECT_FALSE(detector.add(random_print(engine, 256)));
  // Run A accepts every event, run B every third one, with azimuths that
  // differ by the rounding of their written momenta.
  std::vector<EventPrint> a(draws.begin(), draws.begin() + 256);
  std::vector<EventPrint> b;
  for (size_t i = 0; i < draws.size() && b.size() < 256; i += 3)
    b.push_back({draws[i].EPI0, draws[i].phi + 2e-6});
  EXPECT_FALSE(detector.add(a));
  const std::optional<size_t> repeated = detector.add(b);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, 1u);
}

TEST(RepeatDetector, RunsOfFewEventsNeedAllOfThem) {
  std::mt19937_64 engine(3);
  const std::vector<EventPrint> one = random_print(engine, 1);
  RepeatDetector detector;
  EXPECT_FALSE(detector.add(random_print(engine, 256)));
  EXPECT_FALSE(detector.add(one));
  EXPECT_TRUE(detector.add(one).has_value());
  // Seven of eight events the same is not enough for runs of eight.
  std::vector<EventPrint> eight = random_print(engine, 8);
  EXPECT_FALSE(detector.add(eight));
  eight[3] = random_print(engine, 1)[0];
  EXPECT_FALSE(detector.add(eight));
}

// ---------------------------------------------------------------------------
// The polar angle across the bin

TEST(PolarAngle, WithinTheBinAndReproducible) {
  for (uint64_t event = 0; event < 10000; ++event) {
    const double theta = spread_polar_angle(7, 3, event, 2.05, 0.05);
    ASSERT_GE(theta, 2.0);
    ASSERT_LE(theta, 2.1);
    ASSERT_EQ(theta, spread_polar_angle(7, 3, event, 2.05, 0.05));
  }
  EXPECT_NE(spread_polar_angle(7, 3, 0, 2.05, 0.05), spread_polar_angle(7, 4, 0, 2.05, 0.05));
  EXPECT_NE(spread_polar_angle(7, 3, 0, 2.05, 0.05), spread_polar_angle(8, 3, 0, 2.05, 0.05));
}

TEST(PolarAngle, TurningKeepsMomentumAndAzimuth) {
  const EventFields fields{-181.803f, 27.69206f, 5137.655f, 5142.717f};
  const Momentum turned = turn_to_polar_angle(fields, 2.3);
  const double p = std::sqrt(double{fields[0]} * fields[0] + double{fields[1]} * fields[1] +
                             double{fields[2]} * fields[2]);
  EXPECT_NEAR(std::sqrt(turned.px * turned.px + turned.py * turned.py + turned.pz * turned.pz), p,
              1e-12 * p);
  EXPECT_NEAR(std::atan2(turned.py, turned.px), std::atan2(double{fields[1]}, double{fields[0]}),
              1e-14);
  EXPECT_NEAR(std::atan2(std::hypot(turned.px, turned.py), turned.pz) * 180 / std::numbers::pi, 2.3,
              1e-12);
}

// ---------------------------------------------------------------------------
// The scan directory's description is python/pi0facts/manifest.schema.json

TEST(ManifestSchema, HeaderHoldsTheSchemaFileAndItsNames) {
  std::ifstream in(PI0GEN_MANIFEST_SCHEMA);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  namespace names = manifest_schema;
  EXPECT_EQ(names::kSchema, text);
  const nlohmann::json schema = nlohmann::json::parse(text);
  EXPECT_EQ(schema["x-manifest"], names::kManifest);
  EXPECT_EQ(schema["x-jobs-folder"], names::kJobsFolder);
  EXPECT_EQ(schema["x-status-done"], names::kStatusDone);
  EXPECT_EQ(schema["properties"]["tool"]["const"], names::kTool);
  EXPECT_EQ(schema["properties"]["format"]["const"], names::kFormat);
}

}  // namespace
