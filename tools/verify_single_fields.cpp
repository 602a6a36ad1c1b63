// Proves format_single equal to format_single_reference on every float bit
// pattern, or on the range given on the command line:
//
//   verify_single_fields [first_pattern [last_pattern]]
//
// Patterns are read as C integer literals (decimal, 0x hex, 0 octal) and the
// range includes both ends. Every mismatch is reported with its bit pattern
// and both fields; the exit status is 1 when any field differs.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string_view>

#include "textio/fields.h"

namespace {

constexpr uint64_t kLastPattern = 0xFFFF'FFFFu;
// Progress is reported every 2^28 patterns (16 lines for a full run).
constexpr uint64_t kProgressInterval = uint64_t{1} << 28;
// A systematic fault would flood the terminal; the count stays complete.
constexpr uint64_t kMismatchesShown = 50;

struct PatternRange {
  uint64_t first = 0;
  uint64_t last = kLastPattern;
};

std::optional<uint64_t> parse_pattern(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || value > kLastPattern) return std::nullopt;
  return value;
}

std::optional<PatternRange> parse_arguments(int argc, char** argv) {
  PatternRange range;
  if (argc > 3) return std::nullopt;
  if (argc > 1) {
    const std::optional<uint64_t> first = parse_pattern(argv[1]);
    if (!first) return std::nullopt;
    range.first = *first;
  }
  if (argc > 2) {
    const std::optional<uint64_t> last = parse_pattern(argv[2]);
    if (!last) return std::nullopt;
    range.last = *last;
  }
  if (range.first > range.last) return std::nullopt;
  return range;
}

std::string_view field_text(const char* field) {
  return std::string_view(field, pi0::kSingleFieldWidth);
}

void report_mismatch(uint32_t pattern, const char* fast, const char* reference) {
  std::cout << "mismatch 0x" << std::hex << std::setw(8) << std::setfill('0') << pattern << std::dec
            << std::setfill(' ') << ": format_single \"" << field_text(fast) << "\" reference \""
            << field_text(reference) << "\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<PatternRange> range = parse_arguments(argc, argv);
  if (!range) {
    std::cerr << "usage: verify_single_fields [first_pattern [last_pattern]]\n"
                 "       patterns 0 to 0xFFFFFFFF, first <= last\n";
    return 2;
  }

  const auto started = std::chrono::steady_clock::now();
  uint64_t mismatches = 0;
  for (uint64_t pattern = range->first; pattern <= range->last; ++pattern) {
    const float value = std::bit_cast<float>(static_cast<uint32_t>(pattern));
    char fast[pi0::kSingleFieldWidth];
    char reference[pi0::kSingleFieldWidth];
    pi0::format_single(fast, value);
    pi0::format_single_reference(reference, value);
    if (std::memcmp(fast, reference, pi0::kSingleFieldWidth) != 0) {
      ++mismatches;
      if (mismatches <= kMismatchesShown)
        report_mismatch(static_cast<uint32_t>(pattern), fast, reference);
    }
    if ((pattern + 1) % kProgressInterval == 0) {
      std::cerr << "checked up to 0x" << std::hex << pattern << std::dec << ", " << mismatches
                << " mismatches so far\n";
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  std::cout << "verify_single_fields: patterns 0x" << std::hex << range->first << " to 0x"
            << range->last << std::dec << " (" << (range->last - range->first + 1) << " values), "
            << mismatches << " mismatches, " << std::fixed << std::setprecision(1)
            << elapsed.count() << " s\n";
  return mismatches == 0 ? 0 : 1;
}
