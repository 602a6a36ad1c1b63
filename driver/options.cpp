#include "driver/options.h"

#include <unistd.h>

#include <charconv>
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

constexpr std::string_view kUsage = "usage: pi0gen [--stream K]   (K from 0 to 255)\n";

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void usage_error(std::string_view problem) {
  std::string text = "pi0gen: ";
  text += problem;
  text += "\n";
  text += kUsage;
  write_text(STDERR_FILENO, text);
  std::_Exit(2);
}

[[noreturn]] void print_help() {
  std::string text(kUsage);
  text +=
      "\n"
      "Runs one job in the working directory: reads the run card in.dat and the\n"
      "cross-section tables of its process and target, and writes events.dat,\n"
      "d2sdtetadx.dat and dsdteta.dat, which must exist before the run.\n"
      "\n"
      "  --stream K   start the random sequence at stream K. The generator's cycle\n"
      "               of 2^32 states is cut into 256 disjoint streams of 2^24 draws;\n"
      "               jobs on distinct streams are statistically independent as long\n"
      "               as none uses more than its 16777216 draws. Without this option\n"
      "               a run uses stream 0.\n"
      "  --help       show this text\n"
      "  --version    show the version\n";
  write_text(STDOUT_FILENO, text);
  std::_Exit(0);
}

[[noreturn]] void print_version() {
  write_text(STDOUT_FILENO, "pi0gen " PI0GEN_VERSION "\n");
  std::_Exit(0);
}

// A stream number: plain decimal digits, below the stream count.
bool parse_stream(std::string_view text, uint32_t& stream) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value >= kStreamCount) return false;
  stream = value;
  return true;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  bool stream_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help") print_help();
    if (argument == "--version") print_version();
    std::string_view value;
    if (argument == "--stream") {
      if (i + 1 >= argc) usage_error("--stream needs a stream number");
      value = argv[++i];
    } else if (argument.rfind("--stream=", 0) == 0) {
      value = argument.substr(std::strlen("--stream="));
    } else {
      usage_error("unknown argument '" + std::string(argument) + "'");
    }
    if (stream_given) usage_error("--stream given twice");
    if (!parse_stream(value, options.stream))
      usage_error("not a stream number from 0 to 255: '" + std::string(value) + "'");
    stream_given = true;
  }
  options.stream_chosen = stream_given;
  return options;
}

}  // namespace pi0
