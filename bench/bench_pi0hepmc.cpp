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
//
// The baseline is HepMC3's own writer: the events of the default export,
// read back from its file (not timed), put into one GenEvent as the
// exporter builds it and written by a bare HepMC3::WriterAscii to a file of
// its own, with the same precision: the writer's own rate on the same
// events, in the same run. Its file is compared with the export's
// (same_bytes 1: the same events with the same settings). The compressed
// exports (-o NAME.gz, NAME.zst) give the cost of compression, and their
// bytes per event.
#include <HepMC3/Attribute.h>
#include <HepMC3/GenCrossSection.h>
#include <HepMC3/GenEvent.h>
#include <HepMC3/GenParticle.h>
#include <HepMC3/GenRunInfo.h>
#include <HepMC3/GenVertex.h>
#include <HepMC3/ReaderAscii.h>
#include <HepMC3/WriterAscii.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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

enum Variant : int64_t {
  kMixedSpread = 0,
  kRunOrder = 1,
  kHepMC2 = 2,
  kTwoParts = 3,
  kGzip = 4,
  kZstd = 5,
};

// The files an export writes.
std::vector<std::string> outputs_of(const std::string& output, Variant variant) {
  if (variant == kGzip) return {output + ".gz"};
  if (variant == kZstd) return {output + ".zst"};
  if (variant != kTwoParts) return {output};
  const std::string stem = output.substr(0, output.rfind('.'));
  return {stem + ".1.hepmc", stem + ".2.hepmc"};
}

// The exporter's precision for the numbers of a particle line.
constexpr int kParticleDigits = 8;

// The numbers that change from event to event, as read back.
struct EventNumbers {
  double px, py, pz, e, weight;
  int process;
};

// The default export's events read back, for the writer's baseline.
struct ReadBack {
  std::shared_ptr<HepMC3::GenRunInfo> info;
  std::vector<EventNumbers> events;
  std::map<int, std::string> words;  // the process word of each id
  std::string cross_section;         // the attribute's text
  int pdg_id = 0;                    // of the nucleus
  double nucleus_mass = 0;
  std::string file;  // the export's file, kept to compare with
};

std::map<int64_t, ReadBack> g_read_back;

// A cross-section attribute that writes the text the export wrote.
class CrossSectionText : public HepMC3::GenCrossSection {
 public:
  explicit CrossSectionText(std::string text) : text_(std::move(text)) {}
  bool to_string(std::string& text) const override {
    text = text_;
    return true;
  }

 private:
  std::string text_;
};

bool read_back(int64_t nevent, const std::string& file) {
  ReadBack back;
  HepMC3::ReaderAscii reader(file);
  HepMC3::GenEvent event;
  while (reader.read_event(event) && !reader.failed()) {
    const auto& vertex = event.vertices().front();
    const HepMC3::FourVector& p = vertex->particles_out()[0]->momentum();
    auto process = event.attribute<HepMC3::IntAttribute>("signal_process_id");
    back.events.push_back({p.px(), p.py(), p.pz(), p.e(), event.weights()[0], process->value()});
    back.words[process->value()] = event.attribute_as_string("process");
    if (back.cross_section.empty()) {
      back.cross_section = event.attribute_as_string("GenCrossSection");
      back.pdg_id = vertex->particles_in()[1]->pid();
      back.nucleus_mass = vertex->particles_in()[1]->generated_mass();
      back.info = event.run_info();
    }
    event.clear();
  }
  if (static_cast<int64_t>(back.events.size()) != nevent || !back.info) return false;
  back.file = file;
  g_read_back[nevent] = std::move(back);
  return true;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The events of the default export written by a bare HepMC3 writer.
void BM_HepMC3Writer(benchmark::State& state) {
  const int64_t nevent = state.range(0);
  std::vector<std::string> runs = g_scans.get(nevent);
  if (runs.empty()) {
    state.SkipWithError("pi0gen failed");
    return;
  }
  if (g_read_back.count(nevent) == 0) {
    const std::string kept = g_scans.root(nevent) + "/exported.hepmc";
    std::vector<std::string> arguments{"--quiet", "-o", kept};
    arguments.insert(arguments.end(), runs.begin(), runs.end());
    if (!succeeded(run(PI0HEPMC_PATH, arguments, g_scans.root(nevent))) ||
        !read_back(nevent, kept)) {
      state.SkipWithError("the export could not be read back");
      return;
    }
  }
  const ReadBack& back = g_read_back.at(nevent);
  const std::string output = g_scans.root(nevent) + "/baseline.hepmc";
  double seconds = 0;
  double cpu_seconds = 0;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    {
      HepMC3::GenEvent event(back.info, HepMC3::Units::MEV, HepMC3::Units::MM);
      auto photon = std::make_shared<HepMC3::GenParticle>(
          HepMC3::FourVector(0.0, 0.0, 5200.0, 5200.0), 22, 4);
      photon->set_generated_mass(0.0);
      auto target = std::make_shared<HepMC3::GenParticle>(
          HepMC3::FourVector(0.0, 0.0, 0.0, back.nucleus_mass), back.pdg_id, 4);
      target->set_generated_mass(back.nucleus_mass);
      auto pion = std::make_shared<HepMC3::GenParticle>(HepMC3::FourVector(), 111, 1);
      pion->set_generated_mass(134.98);
      auto vertex = std::make_shared<HepMC3::GenVertex>();
      vertex->add_particle_in(photon);
      vertex->add_particle_in(target);
      vertex->add_particle_out(pion);
      event.add_vertex(vertex);
      event.set_cross_section(std::make_shared<CrossSectionText>(back.cross_section));
      event.weights() = {1.0};
      auto process_id = std::make_shared<HepMC3::IntAttribute>(0);
      auto process_word = std::make_shared<HepMC3::StringAttribute>("");
      event.add_attribute("signal_process_id", process_id);
      event.add_attribute("process", process_word);
      HepMC3::WriterAscii writer(output, back.info);
      writer.set_precision(kParticleDigits);
      int number = 0;
      for (const EventNumbers& numbers : back.events) {
        pion->set_momentum(HepMC3::FourVector(numbers.px, numbers.py, numbers.pz, numbers.e));
        process_id->set_value(numbers.process);
        process_word->set_value(back.words.at(numbers.process));
        event.weights()[0] = numbers.weight;
        event.set_event_number(++number);
        writer.write_event(event);
      }
      writer.close();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += thread_cpu_seconds() - cpu_start;
    bytes = fs::file_size(output);
  }
  std::ifstream a(output, std::ios::binary);
  std::ifstream b(back.file, std::ios::binary);
  const bool same = std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                               std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
  fs::remove(output);
  state.SetLabel("baseline: the default export's events by a bare HepMC3::WriterAscii");
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(nevent) * state.iterations() / seconds);
  state.counters["events_per_cpu_second"] =
      benchmark::Counter(static_cast<double>(nevent) * state.iterations() / cpu_seconds);
  state.counters["bytes_per_event"] = benchmark::Counter(static_cast<double>(bytes) / nevent);
  state.counters["same_bytes"] = benchmark::Counter(same ? 1 : 0);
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
  std::vector<std::string> arguments{"--quiet", "-o", outputs_of(output, variant).front()};
  if (variant == kTwoParts) arguments.back() = output;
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
                 : variant == kGzip      ? "mixed, spread, -o NAME.gz"
                 : variant == kZstd      ? "mixed, spread, -o NAME.zst"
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
// The export and the writer's baseline alternate, as do the two orders,
// so that a machine busy with other work slows both alike.
BENCHMARK(BM_HepMC3Writer)
    ->ArgNames({"events"})
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Export)
    ->ArgNames({"events", "variant"})
    ->Args({1000000, kMixedSpread})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_HepMC3Writer)
    ->ArgNames({"events"})
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Export)
    ->ArgNames({"events", "variant"})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kGzip})
    ->Args({1000000, kZstd})
    ->Args({1000000, kRunOrder})
    ->Args({1000000, kMixedSpread})
    ->Args({1000000, kRunOrder})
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
BENCHMARK(BM_HepMC3Writer)
    ->ArgNames({"events"})
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
