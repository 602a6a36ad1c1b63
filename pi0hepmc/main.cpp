// pi0hepmc: the events of one or more finished pi0gen runs as one HepMC
// event file, with the cross-section they stand for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pi0hepmc/export.h"
#include "pi0hepmc/output.h"
#include "pi0hepmc/run_files.h"

namespace {

using namespace pi0hepmc;

constexpr std::string_view kUsage = "usage: pi0hepmc [--hepmc2] [-o FILE] [--quiet] RUN_DIR...\n";

struct Options {
  Format format = Format::kHepMC3;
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
      "Writes the events of finished pi0gen runs as one HepMC event file: each\n"
      "RUN_DIR holds the result files events.dat, d2sdtetadx.dat and dsdteta.dat\n"
      "of one run. Several runs (one process, target, XMIN and DX, distinct angle\n"
      "bins) make one sample whose cross-section is the sum of theirs; their\n"
      "events are weighted so that each run carries its share of it. Every run is\n"
      "checked completely before anything is written.\n"
      "\n"
      "  -o FILE      write to FILE (replaced only when the export succeeds);\n"
      "               without it, or with '-', to standard output\n"
      "  --hepmc2     HepMC2 ASCII instead of HepMC3 ASCII\n"
      "  --quiet      no progress display\n"
      "  --help       show this text\n"
      "  --version    show the version\n";
  std::fputs(text.c_str(), stdout);
  std::exit(0);
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool output_given = false;
  bool options_end = false;
  auto set_output = [&](std::string value) {
    if (output_given) usage_error("-o given twice");
    if (value.empty()) usage_error("-o needs a file name");
    options.output = std::move(value);
    output_given = true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (options_end || argument.empty() || argument.front() != '-' || argument == "-") {
      if (argument.empty()) usage_error("an empty run directory name");
      options.directories.emplace_back(argument);
    } else if (argument == "--") {
      options_end = true;
    } else if (argument == "--help") {
      print_help();
    } else if (argument == "--version") {
      std::fputs("pi0hepmc " PI0HEPMC_VERSION "\n", stdout);
      std::exit(0);
    } else if (argument == "--hepmc2") {
      options.format = Format::kHepMC2;
    } else if (argument == "--quiet" || argument == "-q") {
      options.quiet = true;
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
  if (options.directories.empty()) usage_error("no run directory given");
  return options;
}

// The output must not take the place of a file that is being read.
void check_output_is_no_input(const std::string& output, const Sample& sample) {
  std::pair<dev_t, ino_t> identity{};
  if (!OutputFile::existing_identity(output, identity)) return;
  static const char* const kFiles[] = {"d2sdtetadx.dat", "dsdteta.dat", "events.dat"};
  for (const RunShare& share : sample.runs) {
    for (size_t f = 1; f < share.run.identities.size(); ++f) {
      if (share.run.identities[f] == identity)
        throw ExportError{output, "is " + share.run.directory + "/" + kFiles[f - 1] +
                                      ", a file of a run to export"};
    }
  }
}

int run(const Options& options) {
  ProgressDisplay display;
  display.enabled = !options.quiet;
  // Events on the terminal would mix with a progress line there.
  bool events_on_terminal = options.output == "-" && isatty(STDOUT_FILENO) == 1;
  display.terminal = isatty(STDERR_FILENO) == 1 && !events_on_terminal;

  std::vector<RunSummary> runs;
  for (const std::string& directory : options.directories)
    runs.push_back(check_run(directory, display));
  Sample sample = combine_runs(runs);
  check_output_is_no_input(options.output, sample);

  OutputFile output(options.output);
  write_sample(sample, options.format, output.stream(), output.name(), display);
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
