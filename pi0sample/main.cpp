// pi0sample: the events of HepMC3 event files written by pi0hepmc, read
// back through HepMC3's own reader and counted into histograms (JSON on
// standard output) for the pictures of the sample. Reading the file as the
// detector simulation will, rather than the result files it came from, is
// what lets the pictures show a mistake of the export.
#include <HepMC3/GenCrossSection.h>
#include <HepMC3/GenEvent.h>
#include <HepMC3/GenParticle.h>
#include <HepMC3/GenRunInfo.h>
#include <HepMC3/ReaderAscii.h>
#include <HepMC3/Setup.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi0hepmc/compressed_input.h"
#include "pi0hepmc/export_error.h"
#include "pi0hepmc/progress.h"
#include "xsec/model.h"

namespace {

using pi0hepmc::ExportError;
using Json = nlohmann::ordered_json;

constexpr std::string_view kUsage =
    "usage: pi0sample [--theta-width DEG] [--x-width DX] [--quiet] FILE...\n";
constexpr int kPi0Id = 111;
constexpr int kFinalStatus = 1;
// The weights' histogram: bins of this width in log10 of the weight, fine
// enough that the few distinct weights of a weighted sample stand apart.
constexpr double kLogWeightWidth = 0.01;
// Bin numbers stay well inside int64_t.
constexpr double kLargestBinNumber = 1e15;
// Process codes are small whole numbers; a larger one is a damaged event.
constexpr double kLargestProcess = 1e6;

[[noreturn]] void usage_error(const std::string& problem) {
  std::string text = "pi0sample: " + problem + "\n" + std::string(kUsage);
  std::fputs(text.c_str(), stderr);
  std::exit(2);
}

[[noreturn]] void print_help() {
  std::string text(kUsage);
  text +=
      "\n"
      "Reads HepMC3 event files of pi0hepmc (plain, NAME.hepmc3.gz or\n"
      "NAME.hepmc3.zst, chosen by the name) with HepMC3's reader and writes, as\n"
      "JSON on standard output, each file's run information and the events'\n"
      "histograms per process (IPROC): the pi0's polar angle and X = E / E_GAMMA\n"
      "(X = 1 in the bin below it),\n"
      "each bin with its events, sum of weights and sum of squared weights, and\n"
      "the weights' distribution in log10. Several files are read as the parts of\n"
      "one sample and counted together. A file that is damaged, cut short or not\n"
      "written by pi0hepmc is refused in one line.\n"
      "\n"
      "  --theta-width DEG  width of the polar-angle bins, from 0 (default 0.02)\n"
      "  --x-width DX       width of the X bins, from 0 (default: the smallest DX\n"
      "                     of the first file's processes)\n"
      "  --quiet            no progress display\n";
  std::fputs(text.c_str(), stdout);
  std::exit(0);
}

struct Options {
  double theta_width = 0.02;
  double x_width = 0;  // 0: from the run information
  bool quiet = false;
  std::vector<std::string> files;
};

double parse_width(const char* option, std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || !(value > 0) || !std::isfinite(value))
    usage_error(std::string(option) + " needs a number above 0, not '" + std::string(text) + "'");
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool names_only = false;  // after "--": every argument a file
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (names_only || arg == "--") {
      if (names_only) options.files.emplace_back(arg);
      names_only = true;
      continue;
    }
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help") print_help();
    if (arg == "--theta-width")
      options.theta_width = parse_width("--theta-width", value());
    else if (arg == "--x-width")
      options.x_width = parse_width("--x-width", value());
    else if (arg == "--quiet")
      options.quiet = true;
    else if (arg.starts_with("-") && arg != "-")
      usage_error("unknown option " + std::string(arg));
    else
      options.files.emplace_back(arg);
  }
  if (options.files.empty()) usage_error("no event file given");
  return options;
}

// Events, sum of weights and sum of squared weights of each bin of one
// width from 0, kept by bin number: only the bins with events.
class Histogram {
 public:
  explicit Histogram(double width) : width_(width) {}
  // False, and nothing counted, for a value whose bin number no integer
  // holds (not a number, or far out): a damaged event.
  bool fill(double value, double weight) {
    const double number = std::floor(value / width_);
    if (!(std::abs(number) < kLargestBinNumber)) return false;
    Bin& bin = bins_[static_cast<int64_t>(number)];
    ++bin.events;
    bin.sum += weight;
    bin.squares += weight * weight;
    return true;
  }
  Json json() const {
    Json bins = Json::array();
    for (const auto& [number, bin] : bins_)
      bins.push_back({number, bin.events, bin.sum, bin.squares});
    return {{"width", width_}, {"bins", bins}};
  }

 private:
  struct Bin {
    int64_t events = 0;
    double sum = 0;
    double squares = 0;
  };
  double width_;
  std::map<int64_t, Bin> bins_;
};

struct ProcessCounts {
  ProcessCounts(double theta_width, double x_width) : theta(theta_width), x(x_width) {}
  int64_t events = 0;
  double sum_of_weights = 0;
  Histogram theta;
  Histogram x;
};

// A run attribute as text; empty when missing.
std::string run_attribute(const HepMC3::GenRunInfo& info, const std::string& name) {
  const std::vector<std::string> names = info.attribute_names();
  for (const std::string& n : names)
    if (n == name) return info.attribute_as_string(name);
  return {};
}

std::optional<double> number_of(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The smallest DX of the processes that the run information lists.
double smallest_dx(const HepMC3::GenRunInfo& info, const std::string& path) {
  const std::optional<double> processes = number_of(run_attribute(info, "processes"));
  double smallest = 0;
  for (int i = 1; processes && i <= static_cast<int>(*processes); ++i) {
    const std::optional<double> dx =
        number_of(run_attribute(info, "process" + std::to_string(i) + ".DX"));
    if (dx && *dx > 0 && (smallest == 0 || *dx < smallest)) smallest = *dx;
  }
  if (smallest == 0)
    throw ExportError{path, "its run information names no process with a DX: give --x-width"};
  return smallest;
}

class SampleCounts {
 public:
  explicit SampleCounts(const Options& options) : options_(options) {}

  void read_file(const std::string& path, const pi0hepmc::ProgressDisplay& display);

  Json json() const {
    Json processes = Json::object();
    for (const auto& [iproc, counts] : processes_)
      processes[std::to_string(iproc)] = {{"events", counts.events},
                                          {"sum_of_weights", counts.sum_of_weights},
                                          {"theta", counts.theta.json()},
                                          {"x", counts.x.json()}};
    return {{"files", files_},
            {"events", events_},
            {"nonpositive_weights", nonpositive_},
            {"cross_section_pb", {{"lowest", sigma_low_}, {"highest", sigma_high_}}},
            {"processes", processes},
            {"log10_weights", weights_.json()}};
  }

 private:
  void count(const std::string& path, int64_t number, const HepMC3::GenEvent& event);

  const Options& options_;
  double x_width_ = 0;
  Json files_ = Json::array();
  int64_t events_ = 0;
  int64_t nonpositive_ = 0;
  double sigma_low_ = 0;
  double sigma_high_ = 0;
  std::map<int, ProcessCounts> processes_;
  Histogram weights_{kLogWeightWidth};
};

void SampleCounts::count(const std::string& path, int64_t number, const HepMC3::GenEvent& event) {
  const std::string at = "event " + std::to_string(number);
  std::optional<double> iproc = number_of(event.attribute_as_string("signal_process_id"));
  if (!iproc || !(*iproc >= 0 && *iproc <= kLargestProcess) || *iproc != std::floor(*iproc))
    throw ExportError{path, at + " has no signal_process_id of a process: not written by "
                                 "pi0hepmc, or damaged"};
  if (event.weights().empty()) throw ExportError{path, at + " has no weight"};
  const double weight = event.weights().front();
  const HepMC3::ConstGenCrossSectionPtr cross_section = event.cross_section();
  if (!cross_section) throw ExportError{path, at + " has no cross-section"};
  const double sigma = cross_section->xsec();
  if (events_ == 0 || sigma < sigma_low_) sigma_low_ = sigma;
  if (events_ == 0 || sigma > sigma_high_) sigma_high_ = sigma;
  const HepMC3::GenParticle* pion = nullptr;
  for (const HepMC3::ConstGenParticlePtr& particle : event.particles())
    if (particle->pid() == kPi0Id && particle->status() == kFinalStatus) pion = particle.get();
  if (pion == nullptr) throw ExportError{path, at + " has no final pi0"};
  const double to_mev = event.momentum_unit() == HepMC3::Units::GEV ? 1000.0 : 1.0;
  const HepMC3::FourVector& p = pion->momentum();
  const double theta = std::atan2(std::hypot(p.px(), p.py()), p.pz()) * 180.0 / std::numbers::pi;
  // X = 1 is the end of the tables, which an energy generated just below
  // E_GAMMA reaches when written as a single-precision field: counted in the
  // bin below it, where it was generated. Beyond 1 nothing is moved, so that
  // an energy the export got wrong shows.
  double x = p.e() * to_mev / pi0::E_GAMMA;
  if (x == 1.0) x = std::nextafter(1.0, 0.0);
  if (!std::isfinite(weight))
    throw ExportError{path, at + " has a weight that is not a number: is the file damaged?"};
  ProcessCounts& counts =
      processes_.try_emplace(static_cast<int>(*iproc), options_.theta_width, x_width_)
          .first->second;
  if (!counts.theta.fill(theta, weight) || !counts.x.fill(x, weight))
    throw ExportError{path, at + " has a pi0 momentum that is not a number or far out: is the "
                                 "file damaged?"};
  ++counts.events;
  counts.sum_of_weights += weight;
  ++events_;
  if (weight > 0)
    weights_.fill(std::log10(weight), 1.0);
  else
    ++nonpositive_;
}

void SampleCounts::read_file(const std::string& path, const pi0hepmc::ProgressDisplay& display) {
  pi0hepmc::EventFileInput input(path);
  HepMC3::ReaderAscii reader(input.stream());
  HepMC3::GenEvent event;
  int64_t read = 0;
  std::optional<pi0hepmc::Progress> progress;
  std::optional<double> expected;
  while (reader.read_event(event) && !reader.failed()) {
    if (read == 0) {
      if (!reader.run_info() || run_attribute(*reader.run_info(), "NEVENT").empty())
        throw ExportError{path, "holds no run information of pi0hepmc: is it its event file?"};
      expected = number_of(run_attribute(*reader.run_info(), "NEVENT"));
      if (x_width_ == 0)
        x_width_ = options_.x_width > 0 ? options_.x_width : smallest_dx(*reader.run_info(), path);
      progress.emplace(display, static_cast<int64_t>(expected.value_or(0)), path, "read");
    }
    count(path, ++read, event);
    progress->step();
  }
  if (progress) progress->finish();
  const std::string error = input.error();
  if (!error.empty())
    throw ExportError{path, error + " (after " + std::to_string(read) + " events)"};
  if (read == 0)
    throw ExportError{path,
                      "holds no events that HepMC3 can read: is it an event file of "
                      "pi0hepmc, whole and in the HepMC3 format?"};
  if (!expected || *expected != static_cast<double>(read))
    throw ExportError{path, "holds " + std::to_string(read) +
                                " events where its run information says " +
                                run_attribute(*reader.run_info(), "NEVENT") +
                                ": the file is cut short or damaged"};
  Json run = Json::object();
  for (const std::string& name : reader.run_info()->attribute_names())
    run[name] = reader.run_info()->attribute_as_string(name);
  files_.push_back({{"path", path}, {"events", read}, {"run", run}});
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // HepMC3 reports what it cannot parse on standard error, many lines for a
  // damaged file; this program says it in one line instead.
  HepMC3::Setup::set_print_errors(false);
  HepMC3::Setup::set_print_warnings(false);
  pi0hepmc::ProgressDisplay display;
  display.enabled = !options.quiet;
  display.terminal = isatty(STDERR_FILENO) == 1;
  display.program = "pi0sample";
  try {
    SampleCounts counts(options);
    for (const std::string& path : options.files) counts.read_file(path, display);
    std::cout << counts.json().dump() << '\n';
    std::cout.flush();
    if (!std::cout) {
      std::fputs("pi0sample: cannot write to standard output\n", stderr);
      return 1;
    }
  } catch (const ExportError& error) {
    std::string text = "pi0sample: " + error.subject + ": " + error.what + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  return 0;
}
