// Fuzz target of the free-form reader. Arbitrary bytes are read the way a run
// reads its files; every failure the reader can raise must come back as a
// diagnostic number, never as a crash, hang, leak or sanitizer finding.
//
// Built three times, one mode each (FUZZ_MODE):
//   1  the bytes as a run card: three integers, then three doubles, one read each
//   2  the bytes as a table: reads of three doubles until the end of the file
//   3  the bytes as one number: a value the reader accepts must be the double
//      the C library's strtod gives for the same number, bit for bit
//
// The fatal stop is replaced here: instead of ending the process it throws
// the diagnostic number back to the target.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/checks.h"
#include "runtime/fatal_stop.h"
#include "textio/reader.h"

namespace pi0 {

struct Stopped {
  int number;
};

void fatal_stop(int number, std::string_view, int) {
  throw Stopped{number};
}
void file_failure(int number, int, int) {
  throw Stopped{number};
}
void index_failure(const char*, int, int32_t, int32_t, int32_t) {
  throw Stopped{408};
}

}  // namespace pi0

namespace {

// The input reaches the reader through a file of its own, opened by name as
// the run opens its files.
class InputFile {
 public:
  InputFile() : fd_(memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    name_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& fill(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    return name_;
  }

 private:
  int fd_;
  std::string name_;
};

void expect_diagnostic(int number) {
  if (number != 24 && number != 39 && number != 59 && number != 64) {
    std::fprintf(stderr, "the reader raised diagnostic %d\n", number);
    std::abort();
  }
}

[[maybe_unused]] void read_run_card(pi0::InputChannel& in) {
  int32_t integer = 0;
  double real = 0.0;
  for (int i = 0; i < 3; ++i) pi0::read_integer(in, integer);
  for (int i = 0; i < 3; ++i) pi0::read_double(in, real);
}

[[maybe_unused]] void read_table(pi0::InputChannel& in) {
  double a = 0.0, b = 0.0, c = 0.0;
  for (;;) pi0::read_doubles(in, a, b, c);  // ends at the end of the file with 24
}

// The number in the form strtod reads: D and Q exponent letters become E,
// and a letterless exponent (1.5+3) gets its E.
std::string for_strtod(std::string_view token) {
  std::string text;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    const bool sign = c == '+' || c == '-';
    if (sign && i > 0) {
      const char before = token[i - 1];
      const bool after_letter = before == 'e' || before == 'E' || before == 'd' || before == 'D' ||
                                before == 'q' || before == 'Q';
      if (!after_letter) text += 'e';
    }
    text += (c == 'd' || c == 'D' || c == 'q' || c == 'Q') ? 'e' : c;
  }
  return text;
}

bool is_plain_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
          c == 'd' || c == 'D' || c == 'q' || c == 'Q'))
      return false;
  }
  return true;
}

[[maybe_unused]] void compare_with_strtod(pi0::InputChannel& in, std::string_view token) {
  double value = -7777.0;
  pi0::read_double(in, value);
  // Only decimal numbers are compared; truth tokens and words read otherwise.
  if (!is_plain_token(token)) return;
  const std::string text = for_strtod(token);
  char* end = nullptr;
  const double expected = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    std::fprintf(stderr, "the reader took \"%.*s\", which strtod does not read whole\n",
                 static_cast<int>(token.size()), token.data());
    std::abort();
  }
  if (std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(expected)) {
    std::fprintf(stderr, "\"%.*s\": reader %a, strtod %a\n", static_cast<int>(token.size()),
                 token.data(), value, expected);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile input;
  static pi0::InputChannel channel(1);
  const std::string& name = input.fill(data, size);
  try {
    pi0::open_input(channel, name);
#if FUZZ_MODE == 1
    read_run_card(channel);
#elif FUZZ_MODE == 2
    read_table(channel);
#else
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // One number alone on one record.
    if (text.find_first_of(" \t\r\n,/*()'\"") != std::string_view::npos) return 0;
    compare_with_strtod(channel, text);
#endif
  } catch (const pi0::Stopped& stopped) {
    expect_diagnostic(stopped.number);
  }
  pi0::close_input(channel);
  return 0;
}
