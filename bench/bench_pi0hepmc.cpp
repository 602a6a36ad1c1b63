// Export speed of pi0hepmc on a carbon scan of ten angle bins (the example
// tables, 0.05 to 0.95 degrees, XMIN 0.9), made by pi0gen --seed with one
// job key per bin in the setup, then exported by the real pi0hepmc binary
// to a file: as a detector simulation takes it (the runs mixed, each pi0
// spread across its bin: the default) against the order of the runs with
// the generated momenta (--run-order --bin-centres), on the same runs in
// the same run; once in HepMC2 ASCII; and in two fair parts written by two
// workers (--parts 2 --workers 2), against the one file by one, alternating
// in the same run. The time covers the whole export:
// the complete check of the runs and the writing. Reports events per
// second of wall time and of processor time, bytes per event and the exporter's peak resident
// memory at 10^5 and 10^6 events, which stays flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/process/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBins = 10;

// Runs `program` in `directory` with standard output and error discarded.
pi0test::Outcome run(const char* program, std::vector<std::string> arguments,
                     const std::string& directory) {
  pi0test::ProcessOptions options;
  options.arguments = std::move(arguments);
  options.directory = directory;
  options.standard_output = pi0test::Stream::null();
  options.standard_error = pi0test::Stream::null();
  return pi0test::run(program, options);
}

bool succeeded(const pi0test::Outcome& outcome) {
  return outcome.exit_status == 0;
}

// One scan of ten bins per total of events, kept for the whole benchmark.
class Scans {
 public:
  ~Scans() {
    for (const auto& [nevent, dir] : roots_) fs::remove_all(dir);
  }
  // The run directories of the scan, or none if pi0gen failed.
  std::vector<std::string> get(int64_t nevent) {
    auto found = runs_.find(nevent);
    if (found != runs_.end()) return found->second;
    char pattern[] = "/tmp/pi0hepmc-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    roots_[nevent] = pattern;
    std::vector<std::string> runs;
    for (int b = 1; b <= kBins; ++b) {
      std::string dir = std::string(pattern) + "/theta-" + std::to_string(b);
      fs::create_directory(dir);
      fs::copy(std::string(PI0GEN_SOURCE_DIR) + "/examples/tables/NIC.dat", dir + "/NIC.dat");
      std::ofstream(dir + "/in.dat") << nevent / kBins << "\n1\n1\n0." << b - 1 << "5\n0.9\n0.01\n";
      for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
        std::ofstream(dir + "/" + name).flush();
      // The job key pi0scan gives bin b of incoherent production on carbon.
      const uint64_t job = (uint64_t{1} << 40) + (uint64_t{1} << 32) + static_cast<uint64_t>(b);
      if (!succeeded(run(PI0GEN_PATH, {"--seed", "1", "--job", std::to_string(job)}, dir)))
        return {};
      runs.push_back(dir);
    }
    runs_[nevent] = runs;
    return runs;
  }
  std::string root(int64_t nevent) const { return roots_.at(nevent); }

 private:
  std::map<int64_t, std::string> roots_;
  std::map<int64_t, std::vector<std::string>> runs_;
};

Scans g_scans;

enum Variant : int64_t { kMixedSpread = 0, kRunOrder = 1, kHepMC2 = 2, kTwoParts = 3 };

// The files an export writes.
std::vector<std::string> outputs_of(const std::string& output, Variant variant) {
  if (variant != kTwoParts) return {output};
  const std::string stem = output.substr(0, output.rfind('.'));
  return {stem + ".1.hepmc", stem + ".2.hepmc"};
}

void BM_Export(benchmark::State& state) {
  const int64_t nevent = state.range(0);
  const auto variant = static_cast<Variant>(state.range(1));
  std::vector<std::string> runs = g_scans.get(nevent);
  if (runs.empty()) {
    state.SkipWithError("pi0gen failed");
    return;
  }
  const std::string output = g_scans.root(nevent) + "/events.hepmc";
  std::vector<std::string> arguments{"--quiet", "-o", output};
  if (variant == kRunOrder) arguments.insert(arguments.end(), {"--run-order", "--bin-centres"});
  if (variant == kHepMC2) arguments.push_back("--hepmc2");
  if (variant == kTwoParts) arguments.insert(arguments.end(), {"--parts", "2", "--workers", "2"});
  arguments.insert(arguments.end(), runs.begin(), runs.end());
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_kib = 0;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    const pi0test::Outcome exported = run(PI0HEPMC_PATH, arguments, g_scans.root(nevent));
    seconds += exported.seconds;
    cpu_seconds += exported.cpu_seconds;
    if (!succeeded(exported)) {
      state.SkipWithError("pi0hepmc failed");
      break;
    }
    peak_kib = std::max(peak_kib, exported.peak_rss_kib);
    bytes = 0;
    for (const std::string& file : outputs_of(output, variant)) {
      bytes += fs::file_size(file);
      fs::remove(file);
    }
  }
  state.SetLabel(variant == kMixedSpread ? "mixed, spread (default)"
                 : variant == kRunOrder  ? "--run-order --bin-centres"
                 : variant == kHepMC2    ? "mixed, spread, HepMC2 ASCII"
                                         : "mixed, spread, 2 parts by 2 workers");
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(nevent) * state.iterations() / seconds);
  // On a machine shared with other work the processor time of the export
  // varies less than its wall time.
  state.counters["events_per_cpu_second"] =
      benchmark::Counter(static_cast<double>(nevent) * state.iterations() / cpu_seconds);
  state.counters["bytes_per_event"] = benchmark::Counter(static_cast<double>(bytes) / nevent);
  state.counters["peak_rss_MB"] = benchmark::Counter(peak_kib / 1024.0);
}
// The two orders alternate, so that a machine busy with other work slows
// both alike.
BENCHMARK(BM_Export)
    ->ArgNames({"events", "variant"})
    ->Args({1000000, kRunOrder})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kRunOrder})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kHepMC2})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kTwoParts})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kTwoParts})
    ->Args({100000, kMixedSpread})
    ->Args({100000, kTwoParts})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
