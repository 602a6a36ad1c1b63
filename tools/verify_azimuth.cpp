// Proves azimuth_sin_cos equal, bit for bit, to the library's sine and cosine
// on every azimuth the sampler can draw, PHI = 6.283185 * (k * 2^-24) for
// k = 0 .. 2^24 - 1, and counts how often it had to call the library:
//
//   verify_azimuth [--this-library-only]
//
// The C library picks its sine and cosine code by processor (with and
// without fused multiply-add on x86-64), and the two may round differently.
// So after checking the code this process loaded, the tool runs itself a
// second time with the FMA and AVX2 code switched off through
// GLIBC_TUNABLES, unless --this-library-only is given. Every azimuth is also
// checked against sincos(), the call a compiler may put in place of a sine
// and a cosine of the same angle. The exit status is 1 on any mismatch, 2 on
// bad usage.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "generator/azimuth.h"
#include "xsec/model.h"

extern char** environ;

namespace {

constexpr uint32_t kDrawCount = uint32_t{1} << 24;
constexpr uint32_t kProgressInterval = uint32_t{1} << 20;
constexpr int kMismatchesShown = 20;
constexpr char kWithoutFusedCode[] = "glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4";

using Clock = std::chrono::steady_clock;

// Called through pointers the compiler cannot see through, so that a sine
// and a cosine stay two calls and are never folded into sincos().
double (*volatile library_sin)(double) = std::sin;
double (*volatile library_cos)(double) = std::cos;
void (*volatile library_sincos)(double, double*, double*) = ::sincos;

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

struct Tally {
  uint64_t checked = 0;
  uint64_t mismatches = 0;
  uint64_t sincos_disagreements = 0;  // of the library with itself
  uint64_t sine_from_library = 0;
  uint64_t cosine_from_library = 0;
  uint64_t both_from_library = 0;
  uint64_t library_fingerprint = 0;  // tells the library's codes apart
};

void report(Tally& tally, const char* what, float r3, double produced, double expected) {
  ++tally.mismatches;
  if (tally.mismatches > kMismatchesShown) return;
  std::printf("mismatch %s at r3 = %a (k = %.0f): produced %a, library %a\n", what,
              static_cast<double>(r3), static_cast<double>(r3) * 0x1p24, produced, expected);
}

void check_one(float r3, Tally& tally) {
  const double PHI = pi0::TWOPI * static_cast<double>(r3);
  const double expected_sin = library_sin(PHI);
  const double expected_cos = library_cos(PHI);
  tally.library_fingerprint = (tally.library_fingerprint * 0x100000001B3u) ^
                              std::bit_cast<uint64_t>(expected_sin) ^
                              (std::bit_cast<uint64_t>(expected_cos) << 1);
  double joint_sin = 0.0;
  double joint_cos = 0.0;
  library_sincos(PHI, &joint_sin, &joint_cos);
  if (!same_bits(joint_sin, expected_sin) || !same_bits(joint_cos, expected_cos)) {
    ++tally.sincos_disagreements;
    if (tally.sincos_disagreements <= kMismatchesShown)
      std::printf("the library's sincos differs from sin and cos at r3 = %a\n",
                  static_cast<double>(r3));
  }

  unsigned from_library = 0;
  const pi0::AzimuthSinCos result = pi0::azimuth_sin_cos(r3, from_library);
  const pi0::AzimuthSinCos plain = pi0::azimuth_sin_cos(r3);
  if (!same_bits(result.sin_phi, expected_sin))
    report(tally, "sin", r3, result.sin_phi, expected_sin);
  if (!same_bits(result.cos_phi, expected_cos))
    report(tally, "cos", r3, result.cos_phi, expected_cos);
  if (!same_bits(plain.sin_phi, result.sin_phi) || !same_bits(plain.cos_phi, result.cos_phi))
    report(tally, "of the two entry points", r3, plain.sin_phi, result.sin_phi);

  ++tally.checked;
  if ((from_library & pi0::kSineFromLibrary) != 0) ++tally.sine_from_library;
  if ((from_library & pi0::kCosineFromLibrary) != 0) ++tally.cosine_from_library;
  if (from_library == (pi0::kSineFromLibrary | pi0::kCosineFromLibrary)) ++tally.both_from_library;
}

void show_progress(uint32_t done, Clock::time_point started, const Tally& tally, bool terminal) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = elapsed > 0 ? done / elapsed : 0.0;
  const double left = rate > 0 ? (kDrawCount - done) / rate : 0.0;
  std::fprintf(stderr, "%s%u of %u azimuths (%.0f %%), %.1f M/s, %.0f s left, %llu mismatches%s",
               terminal ? "\r" : "", done, kDrawCount, 100.0 * done / kDrawCount, rate / 1e6, left,
               static_cast<unsigned long long>(tally.mismatches), terminal ? "   " : "\n");
}

double percent(uint64_t part, uint64_t whole) {
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Every azimuth of the draw grid, then values off it, which must go to the
// library unchanged.
bool check_this_library() {
  const bool terminal = isatty(STDERR_FILENO) != 0;
  const auto started = Clock::now();
  Tally tally;
  for (uint32_t k = 0; k < kDrawCount; ++k) {
    check_one(static_cast<float>(k) * 0x1p-24f, tally);
    if ((k + 1) % kProgressInterval == 0 && (terminal || (k + 1) % (4 * kProgressInterval) == 0))
      show_progress(k + 1, started, tally, terminal);
  }
  if (terminal) std::fputc('\n', stderr);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const uint64_t grid_checked = tally.checked;
  const uint64_t sines = tally.sine_from_library;
  const uint64_t cosines = tally.cosine_from_library;
  const uint64_t both = tally.both_from_library;

  const float off_grid[] = {0.3f,
                            0x1p-25f,
                            1.0f,
                            1.5f,
                            -0x1p-24f,
                            -0.5f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min()};
  for (const float r3 : off_grid) check_one(r3, tally);

  std::printf(
      "%u azimuths in %.1f s, %llu mismatches; library called for the sine %llu times "
      "(%.2f %%), for the cosine %llu times (%.2f %%), for both %llu times (%.3f %%); "
      "%zu values off the grid; sincos and sin/cos disagree %llu times; library fingerprint "
      "%016llx\n",
      kDrawCount, elapsed, static_cast<unsigned long long>(tally.mismatches),
      static_cast<unsigned long long>(sines), percent(sines, grid_checked),
      static_cast<unsigned long long>(cosines), percent(cosines, grid_checked),
      static_cast<unsigned long long>(both), percent(both, grid_checked), std::size(off_grid),
      static_cast<unsigned long long>(tally.sincos_disagreements),
      static_cast<unsigned long long>(tally.library_fingerprint));
  return tally.mismatches == 0;
}

// The same check in a new process that the C library starts without its FMA
// and AVX2 code.
bool check_without_fused_code(const char* program) {
  std::string tunables = kWithoutFusedCode;
  if (const char* present = std::getenv("GLIBC_TUNABLES"); present != nullptr && *present != '\0')
    tunables = std::string(present) + ":" + tunables;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("GLIBC_TUNABLES=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back("GLIBC_TUNABLES=" + tunables);
  std::vector<char*> environment_pointers;
  for (std::string& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);

  std::string self = program;
  std::string flag = "--this-library-only";
  char* arguments[] = {self.data(), flag.data(), nullptr};
  std::fflush(stdout);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments,
                  environment_pointers.data()) != 0) {
    std::printf("cannot start the second run\n");
    return false;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool this_library_only = false;
  if (argc == 2 && std::string_view(argv[1]) == "--this-library-only") {
    this_library_only = true;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: verify_azimuth [--this-library-only]\n");
    return 2;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && *tunables != '\0') {
    std::printf("library code as loaded with GLIBC_TUNABLES=%s:\n", tunables);
  } else {
    std::printf("library code as loaded:\n");
  }
  std::fflush(stdout);
  bool equal = check_this_library();
  if (!this_library_only) equal = check_without_fused_code(argv[0]) && equal;
  if (!this_library_only)
    std::printf("verify_azimuth: %s\n", equal ? "equal on every azimuth" : "MISMATCHES");
  return equal ? 0 : 1;
}
