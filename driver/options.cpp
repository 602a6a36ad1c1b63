#include "driver/options.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "generator/random.h"

#ifndef PI0GEN_VERSION
#error "PI0GEN_VERSION must name the version"
#endif

namespace pi0 {
namespace {

constexpr std::string_view kUsage =
    "usage: pi0gen [--stream K] [--threads N]            (K from 0 to 255)\n"
    "       pi0gen --seed S [--job J] [--events FIRST:COUNT] [--threads N]\n";

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void print_help() {
  std::string text(kUsage);
  text +=
      "\n"
      "Runs one job in the working directory: reads the run card in.dat and the\n"
      "cross-section tables of its process and target, and writes events.dat,\n"
      "d2sdtetadx.dat and dsdteta.dat, which must exist before the run.\n"
      "\n"
      "The legacy sequence (a 32-bit congruential generator, 2^32 draws in all):\n"
      "  --stream K   start it at stream K. The cycle is cut into 256 disjoint\n"
      "               streams of 2^24 draws; jobs on distinct streams are\n"
      "               statistically independent as long as none uses more than its\n"
      "               16777216 draws. Without this option a run uses stream 0.\n"
      "\n"
      "The counter-based generator (Philox4x32-10), for production:\n"
      "  --seed S     draw from it instead, under the seed S (0 to 2^64-1). The draws\n"
      "               of an event depend on the seed, the job and the event's number\n"
      "               alone: no run ever runs out of them or shares them with\n"
      "               another job or seed.\n"
      "  --job J      the job key (0 to 2^64-1, default 0): jobs with different keys\n"
      "               draw different numbers under one seed.\n"
      "  --events FIRST:COUNT\n"
      "               make only events FIRST to FIRST+COUNT-1 (counted from 0) of the\n"
      "               job's NEVENT: the same events, byte for byte, as a run of the\n"
      "               whole job has at those places.\n"
      "\n"
      "Either generator:\n"
      "  --threads N  sample on N threads (1 to 1024; default: the processors this\n"
      "               process may use). The files are the same for every N.\n"
      "\n"
      "  --help       show this text\n"
      "  --version    show the version\n";
  write_text(STDOUT_FILENO, text);
  std::_Exit(0);
}

[[noreturn]] void print_version() {
  write_text(STDOUT_FILENO, "pi0gen " PI0GEN_VERSION "\n");
  std::_Exit(0);
}

// A plain decimal number no larger than `largest`.
template <class T>
bool parse_number(std::string_view text, T largest, T& value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  T parsed = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (result.ec != std::errc() || parsed > largest) return false;
  value = parsed;
  return true;
}

// FIRST:COUNT, within the events a run card can ask for.
bool parse_range(std::string_view text, EventRange& range) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  constexpr int64_t kMostEvents = 2147483647;
  if (!parse_number(text.substr(0, colon), kMostEvents, range.first) ||
      !parse_number(text.substr(colon + 1), kMostEvents, range.count))
    return false;
  return range.first + range.count <= kMostEvents;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; false
// when `argument` is not that option.
bool option_value(std::string_view name, std::string_view what, int argc, char** argv, int& i,
                  std::string_view& value) {
  const std::string_view argument = argv[i];
  if (argument == name) {
    if (i + 1 >= argc) usage_error(std::string(name) + " needs " + std::string(what));
    value = argv[++i];
    return true;
  }
  if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
      argument[name.size()] == '=') {
    value = argument.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

void usage_error(const std::string& problem) {
  write_text(STDERR_FILENO, "pi0gen: " + problem + "\n" + std::string(kUsage));
  std::_Exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool job_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") print_help();
    if (argument == "--version") print_version();
    std::string_view value;
    auto quoted = [&] {
      std::string text(1, '\'');
      text.append(value);
      return text + '\'';
    };
    if (option_value("--stream", "a stream number", argc, argv, i, value)) {
      if (options.stream_chosen) usage_error("--stream given twice");
      if (!parse_number(value, kStreamCount - 1, options.stream))
        usage_error("not a stream number from 0 to 255: " + quoted());
      options.stream_chosen = true;
    } else if (option_value("--seed", "a seed", argc, argv, i, value)) {
      if (options.seed) usage_error("--seed given twice");
      uint64_t seed = 0;
      if (!parse_number(value, UINT64_MAX, seed))
        usage_error("not a seed from 0 to 18446744073709551615: " + quoted());
      options.seed = seed;
    } else if (option_value("--job", "a job key", argc, argv, i, value)) {
      if (job_given) usage_error("--job given twice");
      if (!parse_number(value, UINT64_MAX, options.job))
        usage_error("not a job key from 0 to 18446744073709551615: " + quoted());
      job_given = true;
    } else if (option_value("--events", "a range FIRST:COUNT", argc, argv, i, value)) {
      if (options.events) usage_error("--events given twice");
      EventRange range;
      if (!parse_range(value, range))
        usage_error(
            "not an event range FIRST:COUNT (two whole numbers, the sum at most "
            "2147483647): " +
            quoted());
      options.events = range;
    } else if (option_value("--threads", "a number of threads", argc, argv, i, value)) {
      if (options.threads != 0) usage_error("--threads given twice");
      if (!parse_number(value, kMostThreads, options.threads) || options.threads == 0)
        usage_error("not a number of threads from 1 to 1024: " + quoted());
    } else {
      usage_error("unknown argument '" + std::string(argument) + "'");
    }
  }
  if (options.stream_chosen && options.seed)
    usage_error("--stream and --seed choose two different generators: give one of them");
  if ((job_given || options.events) && !options.seed)
    usage_error("--job and --events belong to the counter-based generator: give --seed too");
  return options;
}

}  // namespace pi0
