// pi0hepmc: the events of finished pi0gen runs and angle scans as one HepMC
// event file, with the cross-section they stand for.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pi0hepmc/compression.h"
#include "pi0hepmc/draws.h"
#include "pi0hepmc/export.h"
#include "pi0hepmc/limits.h"
#include "pi0hepmc/manifest_schema.h"
#include "pi0hepmc/output.h"
#include "pi0hepmc/run_files.h"
#include "pi0hepmc/sample.h"
#include "pi0hepmc/scan.h"
#include "runtime/termination.h"
#include "xsec/run_card.h"

namespace {

using namespace pi0hepmc;

constexpr std::string_view kUsage =
    "usage: pi0hepmc [--hepmc2] [-o FILE] [--parts N [--part K]] [--workers W] [--seed S]\n"
    "                [--run-order] [--bin-centres] [--quiet] DIR...\n";

// Descriptors beside the runs' events.dat files: the standard ones, the
// output, a run file being checked.
constexpr rlim_t kOtherDescriptors = 16;

// Weights further than this from 1 are reported.
constexpr double kWeightTolerance = 0.01;

struct Options {
  ExportOptions export_options;
  std::string output = "-";
  int64_t parts = 0;    // 0: one file
  int64_t part = 0;     // 0: every part
  int64_t workers = 0;  // 0: the processors available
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
      "The runs make one sample: one target, each process with one XMIN and DX;\n"
      "the runs of one angle bin give its cross-section once, the bins (of one\n"
      "or both processes) add up, and the events are weighted so that each bin\n"
      "carries its share; one scan whose events its multinomial draw shared is\n"
      "unweighted (every weight 1). Weights further than 1 % from 1 are\n"
      "reported in one line.\n"
      "Every run is checked completely before anything is written.\n"
      "\n"
      "By default the events of the runs are mixed at random (each run's own\n"
      "order kept), so that any first N events are a fair sample, and each pi0\n"
      "is turned to a polar angle drawn uniformly across its angle bin (energy,\n"
      "momentum and azimuth kept); both are reproducible from the seed.\n"
      "\n"
      "  -o FILE        write to FILE (replaced only when the export succeeds);\n"
      "                 without it, or with '-', to standard output; FILE.gz is\n"
      "                 compressed by zlib (gzip), FILE.zst by zstd\n"
      "  --hepmc2       HepMC2 ASCII instead of HepMC3 ASCII\n"
      "  --parts N      N files (up to 10000), each a fair part of the sample:\n"
      "                 with -o DIR/NAME.EXT part k is DIR/NAME.k.EXT (k from 1,\n"
      "                 as many digits as N; DIR/NAME.k.EXT.zst of DIR/NAME.EXT.zst);\n"
      "                 place m of the whole order (from 0) goes to part m mod N + 1,\n"
      "                 which takes its run's events after those of the parts\n"
      "                 before it; each event with its weight in the one file; a\n"
      "                 part stands for the cross-section through the sum of its\n"
      "                 weights\n"
      "  --part K       with --parts N: part K alone (1 to N), reading only its\n"
      "                 share of each run's events\n"
      "  --workers W    parts written at once (default: the processors this\n"
      "                 process may use); the bytes do not depend on it\n"
      "  --seed S       seed of the mixing and of the polar angles, 0 to 2^64-1\n"
      "                 (default " +
      std::to_string(kDefaultSeed) +
      ")\n"
      "  --run-order    the runs one after the other, in the order given\n"
      "  --bin-centres  the momenta as generated, at the centre of each angle bin\n"
      "  --quiet        no progress display, and no warning of weights far from 1\n"
      "  --help         show this text\n"
      "  --version      show the version\n";
  std::fputs(text.c_str(), stdout);
  std::exit(0);
}

int64_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

int64_t parse_count(const char* option, std::string_view text, int64_t most) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value < 1 || value > most)
    usage_error(std::string(option) + " needs a whole number from 1 to " + std::to_string(most) +
                ", not '" + std::string(text) + "'");
  return value;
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
  // A whole number for an option given once, as "--name N" or "--name=N".
  auto count_option = [&](std::string_view argument, int& i, const char* name, int64_t most,
                          int64_t& value) -> bool {
    const std::string_view option(name);
    std::string_view text;
    if (argument == option) {
      if (i + 1 >= argc) usage_error(std::string(name) + " needs a number");
      text = argv[++i];
    } else if (argument.size() > option.size() && argument.rfind(option, 0) == 0 &&
               argument[option.size()] == '=') {
      text = argument.substr(option.size() + 1);
    } else {
      return false;
    }
    if (value != 0) usage_error(std::string(name) + " given twice");
    value = parse_count(name, text, most);
    return true;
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
    } else if (count_option(argument, i, "--parts", kMostParts, options.parts) ||
               count_option(argument, i, "--part", kMostParts, options.part) ||
               count_option(argument, i, "--workers", kMostWorkers, options.workers)) {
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
  if (options.part != 0 && options.parts == 0) usage_error("--part needs --parts");
  if (options.part > options.parts)
    usage_error("--part " + std::to_string(options.part) + " is not one of the " +
                std::to_string(options.parts) + " parts of --parts");
  if (options.parts != 0 && options.output == "-")
    usage_error("--parts needs -o FILE, the name its parts' names are made from");
  return options;
}

// The output must not take the place of a file that is being read: a
// scan's manifest, a run's card, result files or the tables beside them.
void check_output_is_no_input(const std::string& output, const Sample& sample) {
  std::pair<dev_t, ino_t> identity{};
  if (!OutputFile::existing_identity(output, identity)) return;
  const auto refuse_if = [&](const std::string& path, const std::string& what) {
    std::pair<dev_t, ino_t> input{};
    if (OutputFile::existing_identity(path, input) && input == identity)
      throw ExportError{output, "is " + path + ", " + what};
  };
  static const char* const kFiles[] = {"d2sdtetadx.dat", "dsdteta.dat", "events.dat"};
  for (const RunSummary& run : sample.runs) {
    for (size_t f = 1; f < run.identities.size(); ++f) {
      if (run.identities[f] == identity)
        throw ExportError{
            output, "is " + run.directory() + "/" + kFiles[f - 1] + ", a file of a run to export"};
    }
    if (!run.input.card)
      refuse_if(run.directory() + "/" + std::string(pi0::kRunCardName),
                "the card of a run to export");
    for (size_t t = 0; t < run.pair->table_count; ++t)
      refuse_if(run.directory() + "/" + std::string(run.pair->tables[t]),
                "a table of a run to export");
  }
  for (const ScanSummary& scan : sample.scans)
    refuse_if(scan.directory + "/" + std::string(manifest_schema::kManifest),
              "the manifest of a scan to export");
}

// Weights far from 1 are lost on a detector simulation that drops them.
void warn_of_weights(const Sample& sample) {
  if (sample.unweighted) return;
  const auto [low, high] = sample.weight_range();
  if (std::fabs(low - 1.0) <= kWeightTolerance && std::fabs(high - 1.0) <= kWeightTolerance) return;
  char range[64];
  std::snprintf(range, sizeof(range), "%.4g to %.4g", low, high);
  const std::string text =
      std::string("pi0hepmc: warning: the event weights run from ") + range +
      ", not 1: a detector simulation that drops the event weight gets the bins and processes "
      "in the wrong proportions; carry the weight into it, or export an unweighted sample (one "
      "pi0scan of every process with --total-events, see docs/export.md)\n";
  std::fputs(text.c_str(), stderr);
}

// Every run's events.dat is open while the events are written: the limit
// of open files is raised as far as the system lets this process.
void make_room_for_files(const Sample& sample, int64_t readers, int64_t outputs) {
  const rlim_t needed = static_cast<rlim_t>(sample.runs.size()) * static_cast<rlim_t>(readers) +
                        static_cast<rlim_t>(outputs) + kOtherDescriptors;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  }
  throw ExportError{sample.runs.back().directory(),
                    "is one of " + std::to_string(sample.runs.size()) +
                        " runs, whose files are all open while the events are written (by " +
                        std::to_string(readers) + " workers, into " + std::to_string(outputs) +
                        " files): more than this process may open (raise ulimit -n, or give "
                        "fewer --workers)"};
}

// DIR/NAME.EXT as DIR/NAME.k.EXT, k with as many digits as `parts` (the
// extension from the last dot of the file's name that is not one of its
// leading dots; none without such a dot). The suffix of a compression stays
// at the end: DIR/NAME.EXT.zst as DIR/NAME.k.EXT.zst.
std::string part_file_name(const std::string& path, int64_t part, int64_t parts) {
  const std::string_view suffix = compression_suffix(compression_of(path));
  const std::string plain = path.substr(0, path.size() - suffix.size());
  const size_t slash = plain.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t stem_from = name_at;
  while (stem_from < plain.size() && plain[stem_from] == '.') ++stem_from;
  size_t dot = plain.rfind('.');
  if (dot == std::string::npos || dot < stem_from) dot = plain.size();
  std::string number = std::to_string(part);
  number.insert(0, std::to_string(parts).size() - number.size(), '0');
  return plain.substr(0, dot) + "." + number + plain.substr(dot) + std::string(suffix);
}

// The parts asked for, written in parallel and given their names only when
// every one of them has been written.
void export_parts(const Options& options, const Sample& sample, const ProgressDisplay& display) {
  if (options.parts > sample.events)
    throw ExportError{options.output, "cannot hold " + std::to_string(options.parts) +
                                          " parts of a sample of " + std::to_string(sample.events) +
                                          " events: give at most as many parts as events"};
  std::vector<FileShare> shares;
  if (options.part != 0) {
    shares.push_back(deal_one_part(sample, options.export_options, options.parts, options.part));
  } else {
    shares = deal_into_parts(sample, options.export_options, options.parts);
  }
  const int64_t workers =
      std::min<int64_t>(options.workers != 0 ? options.workers : processors_available(),
                        static_cast<int64_t>(shares.size()));
  std::vector<std::string> names;
  for (const FileShare& share : shares) {
    names.push_back(part_file_name(options.output, share.part, share.parts));
    check_output_is_no_input(names.back(), sample);
  }
  make_room_for_files(sample, workers, static_cast<int64_t>(names.size()));

  OutputFile::expect_outputs(names.size());
  std::vector<std::unique_ptr<OutputFile>> files;
  std::vector<OutputFile*> outputs;
  for (const std::string& name : names) {
    files.push_back(std::make_unique<OutputFile>(name));
    outputs.push_back(files.back().get());
  }
  write_parts(sample, options.export_options, shares, outputs, static_cast<int>(workers),
              options.output, display);
  // Every part was written: now they get their names. One that cannot puts
  // back those named before it as they were (a file of that name before the
  // export gets its name back), so that no part claims an export that
  // failed. The termination signals wait meanwhile.
  const sigset_t termination = pi0::termination_signals();
  sigset_t previous_mask;
  sigprocmask(SIG_BLOCK, &termination, &previous_mask);
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      files[i]->commit_keeping_previous();
    } catch (...) {
      for (size_t j = 0; j < i; ++j) files[j]->restore();
      sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
      throw;
    }
  }
  for (const std::unique_ptr<OutputFile>& file : files) file->forget_previous();
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

int run(const Options& options) {
  ProgressDisplay display;
  display.enabled = !options.quiet;
  // Events on the terminal would mix with a progress line there.
  bool events_on_terminal = options.output == "-" && isatty(STDOUT_FILENO) == 1;
  display.terminal = isatty(STDERR_FILENO) == 1 && !events_on_terminal;

  // A task of one part reads only its share of each run's events: N such
  // tasks read the events about once in all. The export of every part, or
  // of the one file, reads them all and checks every record first.
  const EventsCheck events =
      options.part != 0 ? EventsCheck::kSizeAndHead : EventsCheck::kEveryRecord;
  std::vector<RunInput> inputs;
  std::vector<ScanSummary> scans;
  for (const std::string& directory : options.directories) {
    if (is_scan_directory(directory)) {
      scans.push_back(read_scan(directory, static_cast<int>(scans.size()), inputs, events));
    } else {
      RunInput input;
      input.directory = directory;
      inputs.push_back(std::move(input));
    }
  }
  std::vector<RunSummary> runs;
  runs.reserve(inputs.size());
  for (const RunInput& input : inputs) runs.push_back(check_run(input, display, events));
  Sample sample = combine_runs(std::move(runs), std::move(scans), events);
  if (!options.quiet) warn_of_weights(sample);
  if (options.parts != 0) {
    export_parts(options, sample, display);
    return 0;
  }
  check_output_is_no_input(options.output, sample);
  make_room_for_files(sample, 1, 1);

  OutputFile output(options.output);
  // The text of the events is most of the work: made on every processor
  // while this thread reads.
  write_sample(sample, options.export_options, output,
               static_cast<int>(std::min<int64_t>(processors_available(), kMostWorkers)), display);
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
