// pi0hepmc: the events of finished pi0gen runs and angle scans as one HepMC
// event file, with the cross-section they stand for.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pi0hepmc/draws.h"
#include "pi0hepmc/export.h"
#include "pi0hepmc/output.h"
#include "pi0hepmc/run_files.h"
#include "pi0hepmc/sample.h"
#include "pi0hepmc/scan.h"

namespace {

using namespace pi0hepmc;

constexpr std::string_view kUsage =
    "usage: pi0hepmc [--hepmc2] [-o FILE] [--seed S] [--run-order] [--bin-centres] [--quiet] "
    "DIR...\n";

// Descriptors beside the runs' events.dat files: the standard ones, the
// output, a run file being checked.
constexpr rlim_t kOtherDescriptors = 16;

struct Options {
  ExportOptions export_options;
  std::string output = "-";
  bool quiet = false;
  std::vector<std::string> directories;
};

[[noreturn]] void usage_error(const std::string& problem) {
  std::string text = "pi0hepmc: " + problem + "\n" + std::string(kUsage);
  std::fputs(text.c_str(), stderr);
  std::exit(2);
}

[[noreturn]] void print_help() {
  std::string text(kUsage);
  text +=
      "\n"
      "Writes the events of finished pi0gen runs as one HepMC event file. Each DIR\n"
      "is a run directory (the result files events.dat, d2sdtetadx.dat and\n"
      "dsdteta.dat of one run) or a scan directory of pi0scan (every job of the\n"
      "scan, each checked against the sizes and checksums of its manifest).\n"
      "The runs make one sample: one target, XMIN and DX; the runs of one angle\n"
      "bin give its cross-section once, the bins (of one or both processes) add\n"
      "up, and the events are weighted so that each bin carries its share.\n"
      "Every run is checked completely before anything is written.\n"
      "\n"
      "By default the events of the runs are mixed at random (each run's own\n"
      "order kept), so that any first N events are a fair sample, and each pi0\n"
      "is turned to a polar angle drawn uniformly across its angle bin (energy,\n"
      "momentum and azimuth kept); both are reproducible from the seed.\n"
      "\n"
      "  -o FILE        write to FILE (replaced only when the export succeeds);\n"
      "                 without it, or with '-', to standard output\n"
      "  --hepmc2       HepMC2 ASCII instead of HepMC3 ASCII\n"
      "  --seed S       seed of the mixing and of the polar angles, 0 to 2^64-1\n"
      "                 (default " +
      std::to_string(kDefaultSeed) +
      ")\n"
      "  --run-order    the runs one after the other, in the order given\n"
      "  --bin-centres  the momenta as generated, at the centre of each angle bin\n"
      "  --quiet        no progress display\n"
      "  --help         show this text\n"
      "  --version      show the version\n";
  std::fputs(text.c_str(), stdout);
  std::exit(0);
}

uint64_t parse_seed(std::string_view text) {
  uint64_t seed = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, seed);
  if (text.empty() || error != std::errc() || at != end)
    usage_error("--seed needs a whole number from 0 to 18446744073709551615, not '" +
                std::string(text) + "'");
  return seed;
}

Options parse_options(int argc, char** argv) {
  Options options;
  options.export_options.seed = kDefaultSeed;
  bool output_given = false;
  bool seed_given = false;
  bool options_end = false;
  auto set_output = [&](std::string value) {
    if (output_given) usage_error("-o given twice");
    if (value.empty()) usage_error("-o needs a file name");
    options.output = std::move(value);
    output_given = true;
  };
  auto set_seed = [&](std::string_view value) {
    if (seed_given) usage_error("--seed given twice");
    options.export_options.seed = parse_seed(value);
    seed_given = true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (options_end || argument.empty() || argument.front() != '-' || argument == "-") {
      if (argument.empty()) usage_error("an empty directory name");
      options.directories.emplace_back(argument);
    } else if (argument == "--") {
      options_end = true;
    } else if (argument == "--help") {
      print_help();
    } else if (argument == "--version") {
      std::fputs("pi0hepmc " PI0HEPMC_VERSION "\n", stdout);
      std::exit(0);
    } else if (argument == "--hepmc2") {
      options.export_options.format = Format::kHepMC2;
    } else if (argument == "--quiet" || argument == "-q") {
      options.quiet = true;
    } else if (argument == "--run-order") {
      options.export_options.mixed = false;
    } else if (argument == "--bin-centres") {
      options.export_options.spread = false;
    } else if (argument == "--seed") {
      if (i + 1 >= argc) usage_error("--seed needs a number");
      set_seed(argv[++i]);
    } else if (argument.rfind("--seed=", 0) == 0) {
      set_seed(argument.substr(7));
    } else if (argument == "-o" || argument == "--output") {
      if (i + 1 >= argc) usage_error(std::string(argument) + " needs a file name");
      set_output(argv[++i]);
    } else if (argument.rfind("--output=", 0) == 0) {
      set_output(std::string(argument.substr(9)));
    } else if (argument.rfind("-o", 0) == 0) {
      set_output(std::string(argument.substr(2)));
    } else {
      usage_error("unknown option '" + std::string(argument) + "'");
    }
  }
  if (options.directories.empty()) usage_error("no run or scan directory given");
  return options;
}

// The output must not take the place of a file that is being read.
void check_output_is_no_input(const std::string& output, const Sample& sample) {
  std::pair<dev_t, ino_t> identity{};
  if (!OutputFile::existing_identity(output, identity)) return;
  static const char* const kFiles[] = {"d2sdtetadx.dat", "dsdteta.dat", "events.dat"};
  for (const RunSummary& run : sample.runs) {
    for (size_t f = 1; f < run.identities.size(); ++f) {
      if (run.identities[f] == identity)
        throw ExportError{
            output, "is " + run.directory() + "/" + kFiles[f - 1] + ", a file of a run to export"};
    }
  }
}

// Every run's events.dat is open while the events are written: the limit
// of open files is raised as far as the system lets this process.
void make_room_for_files(const Sample& sample) {
  const rlim_t needed = static_cast<rlim_t>(sample.runs.size()) + kOtherDescriptors;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  }
  throw ExportError{sample.runs.back().directory(),
                    "is one of " + std::to_string(sample.runs.size()) +
                        " runs, whose files are all open while the events are written: more "
                        "than this process may open (raise ulimit -n)"};
}

int run(const Options& options) {
  ProgressDisplay display;
  display.enabled = !options.quiet;
  // Events on the terminal would mix with a progress line there.
  bool events_on_terminal = options.output == "-" && isatty(STDOUT_FILENO) == 1;
  display.terminal = isatty(STDERR_FILENO) == 1 && !events_on_terminal;

  std::vector<RunInput> inputs;
  std::vector<ScanSummary> scans;
  for (const std::string& directory : options.directories) {
    if (is_scan_directory(directory)) {
      scans.push_back(read_scan(directory, static_cast<int>(scans.size()), inputs));
    } else {
      RunInput input;
      input.directory = directory;
      inputs.push_back(std::move(input));
    }
  }
  std::vector<RunSummary> runs;
  runs.reserve(inputs.size());
  for (const RunInput& input : inputs) runs.push_back(check_run(input, display));
  Sample sample = combine_runs(std::move(runs), std::move(scans));
  check_output_is_no_input(options.output, sample);
  make_room_for_files(sample);

  OutputFile output(options.output);
  write_sample(sample, options.export_options, output, display);
  output.commit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Options options = parse_options(argc, argv);
  try {
    return run(options);
  } catch (const ExportError& error) {
    std::string text = "pi0hepmc: ";
    if (!error.subject.empty()) text += error.subject + ": ";
    text += error.what + "\n";
    std::fputs(text.c_str(), stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pi0hepmc: %s\n", error.what());
  }
  return 1;
}
