// Proves the single-precision field of format_single and of
// format_event_record equal to format_single_reference on every float bit
// pattern, or on the range given on the command line, and checks that the
// event record puts its four fields together right:
//
//   verify_event_fields [--threads N] [first_pattern [last_pattern]]
//
// For every pattern v of the range: format_single(v) must give the
// reference field and write nothing behind its 15 columns, and
// format_event_record(v, v, v, v) must give four reference fields and CR LF
// and write nothing behind its 62 bytes. The record checks then put
// different values side by side: every combination of four values from a
// table of awkward cases, and many records of realistic and of random values.
//
// Patterns are read as C integer literals (decimal, 0x hex, 0 octal) and the
// range includes both ends. Mismatches are reported with their bit patterns
// and both texts; the exit status is 1 when anything differs, 2 on bad usage.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "textio/event_record.h"
#include "textio/fields.h"

namespace {

constexpr uint64_t kLastPattern = 0xFFFF'FFFFu;
constexpr uint64_t kBlockSize = uint64_t{1} << 20;  // patterns a worker takes at a time
constexpr uint64_t kMismatchesShown = 50;
constexpr char kGuard = '\x7F';  // in the bytes behind what a routine may write

using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t first = 0;
  uint64_t last = kLastPattern;
  unsigned threads = 0;  // 0: one per core
};

std::optional<uint64_t> parse_number(const char* text, uint64_t largest) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || text[0] == '-' || value > largest) return std::nullopt;
  return value;
}

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  std::vector<const char*> patterns;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--threads") {
      if (++index == argc) return std::nullopt;
      const std::optional<uint64_t> threads = parse_number(argv[index], 64);
      if (!threads || *threads == 0) return std::nullopt;
      options.threads = static_cast<unsigned>(*threads);
    } else {
      patterns.push_back(argv[index]);
    }
  }
  if (patterns.size() > 2) return std::nullopt;
  if (!patterns.empty()) {
    const std::optional<uint64_t> first = parse_number(patterns[0], kLastPattern);
    if (!first) return std::nullopt;
    options.first = *first;
  }
  if (patterns.size() == 2) {
    const std::optional<uint64_t> last = parse_number(patterns[1], kLastPattern);
    if (!last) return std::nullopt;
    options.last = *last;
  }
  if (options.first > options.last) return std::nullopt;
  return options;
}

std::string hex_pattern(uint32_t pattern) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", pattern);
  return text;
}

std::string hex_record(const std::array<float, 4>& values) {
  std::string text;
  for (const float value : values) {
    if (!text.empty()) text += ' ';
    text += hex_pattern(std::bit_cast<uint32_t>(value));
  }
  return text;
}

// Control characters shown as escapes, so that a record's CR LF is visible.
std::string printable(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) {
    if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (static_cast<unsigned char>(byte) < 0x20 || byte == kGuard) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(byte));
      text += escape;
    } else {
      text += byte;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Mismatch reports, shared by the workers

class Findings {
 public:
  void report(const std::string& what, std::string_view produced, std::string_view expected) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (count_ > kMismatchesShown) return;
    std::printf("mismatch %s:\n  produced \"%s\"\n  expected \"%s\"\n", what.c_str(),
                printable(produced).c_str(), printable(expected).c_str());
    std::fflush(stdout);
  }
  uint64_t count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Checks of one value and of one record

struct Reference {
  char field[pi0::kSingleFieldWidth];
  std::string_view text() const { return {field, sizeof field}; }
};

Reference reference_field(float value) {
  Reference reference;
  pi0::format_single_reference(reference.field, value);
  return reference;
}

// The field alone: its 15 columns, the returned end, nothing written behind.
bool field_matches(float value, const Reference& reference, Findings& findings) {
  char field[pi0::kSingleFieldWidth + 8];
  std::memset(field, kGuard, sizeof field);
  const char* end = pi0::format_single(field, value);
  char expected[sizeof field];
  std::memset(expected, kGuard, sizeof expected);
  std::memcpy(expected, reference.field, pi0::kSingleFieldWidth);
  const bool right_end = end == field + pi0::kSingleFieldWidth;
  if (right_end && std::memcmp(field, expected, sizeof field) == 0) return true;
  findings.report("format_single " + hex_pattern(std::bit_cast<uint32_t>(value)) +
                      (right_end ? "" : " (wrong end)"),
                  std::string_view(field, sizeof field), std::string_view(expected, sizeof field));
  return false;
}

// The record: four fields, CR LF, the returned end, nothing written behind.
// `expected_record` holds the 62 bytes.
bool record_matches(const std::array<float, 4>& values, std::string_view expected_record,
                    Findings& findings) {
  char record[pi0::kEventRecordLength + 8];
  std::memset(record, kGuard, sizeof record);
  const char* end = pi0::format_event_record(record, values[0], values[1], values[2], values[3]);
  char expected[sizeof record];
  std::memset(expected, kGuard, sizeof expected);
  std::memcpy(expected, expected_record.data(),
              std::min<size_t>(expected_record.size(), pi0::kEventRecordLength));
  const bool right_end = end == record + pi0::kEventRecordLength;
  if (right_end && expected_record.size() == pi0::kEventRecordLength &&
      std::memcmp(record, expected, sizeof record) == 0)
    return true;
  findings.report("format_event_record " + hex_record(values) + (right_end ? "" : " (wrong end)"),
                  std::string_view(record, sizeof record),
                  std::string_view(expected, sizeof record));
  return false;
}

std::string reference_record(const std::array<float, 4>& values) {
  std::string record;
  for (const float value : values) record += reference_field(value).text();
  return record + "\r\n";
}

// ---------------------------------------------------------------------------
// The exhaustive pass over bit patterns

struct Progress {
  std::atomic<uint64_t> next_block{0};
  std::atomic<uint64_t> patterns_done{0};
  std::atomic<uint64_t> fast_patterns{0};
};

void check_patterns(const Options& options, Progress& progress, Findings& findings) {
  const uint64_t total = options.last - options.first + 1;
  for (;;) {
    const uint64_t block = progress.next_block.fetch_add(1);
    const uint64_t begin = block * kBlockSize;
    if (begin >= total) return;
    const uint64_t end = std::min(total, begin + kBlockSize);
    uint64_t fast = 0;
    for (uint64_t offset = begin; offset < end; ++offset) {
      const float value = std::bit_cast<float>(static_cast<uint32_t>(options.first + offset));
      const Reference reference = reference_field(value);
      fast += pi0::single_field_is_fast(value) ? 1 : 0;
      if (!field_matches(value, reference, findings)) continue;
      char expected[pi0::kEventRecordLength];
      for (int field = 0; field < 4; ++field)
        std::memcpy(expected + field * pi0::kSingleFieldWidth, reference.field,
                    pi0::kSingleFieldWidth);
      std::memcpy(expected + 4 * pi0::kSingleFieldWidth, "\r\n", 2);
      record_matches({value, value, value, value}, std::string_view(expected, sizeof expected),
                     findings);
    }
    progress.fast_patterns.fetch_add(fast);
    progress.patterns_done.fetch_add(end - begin);
  }
}

std::string duration_text(double seconds) {
  char text[32];
  const long whole = std::lround(seconds);
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// Reports on the terminal in place every second; into a file or pipe a plain
// line every 30 seconds.
void show_progress(const Progress& progress, uint64_t total, Clock::time_point started,
                   const Findings& findings, bool terminal) {
  const uint64_t done = progress.patterns_done.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
  std::fprintf(stderr, "%s%llu of %llu patterns (%.1f %%), %.2f M/s, %s left, %llu mismatches%s",
               terminal ? "\r" : "", static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total),
               100.0 * static_cast<double>(done) / static_cast<double>(total), rate / 1e6,
               duration_text(left).c_str(), static_cast<unsigned long long>(findings.count()),
               terminal ? "   " : "\n");
}

void run_exhaustive_pass(const Options& options, Findings& findings) {
  const uint64_t total = options.last - options.first + 1;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const bool terminal = isatty(STDERR_FILENO) != 0;
  const auto started = Clock::now();

  Progress progress;
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < threads; ++worker)
    workers.emplace_back(check_patterns, std::cref(options), std::ref(progress),
                         std::ref(findings));
  const auto report_interval = terminal ? std::chrono::seconds(1) : std::chrono::seconds(30);
  auto next_report = started + report_interval;
  while (progress.patterns_done.load() < total) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() >= next_report) {
      show_progress(progress, total, started, findings, terminal);
      next_report += report_interval;
    }
  }
  for (std::thread& worker : workers) worker.join();
  if (terminal) std::fputc('\n', stderr);

  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "fields: patterns 0x%08llX to 0x%08llX (%llu values, %llu on the branch-free path), "
      "%u threads, %.1f s\n",
      static_cast<unsigned long long>(options.first), static_cast<unsigned long long>(options.last),
      static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(progress.fast_patterns.load()), threads, elapsed);
}

// ---------------------------------------------------------------------------
// Records of different values side by side

// Values on both sides of every bound of the branch-free path and of the
// field forms, and those that never take it.
std::vector<float> awkward_values() {
  const float infinity = std::numeric_limits<float>::infinity();
  return {12.5f,
          -3.0E-4f,
          5123.7f,
          0.0f,
          -0.0f,
          0.1f,
          std::nextafter(0.1f, 0.0f),
          -0.5f,
          9999999.0f,
          1.0E7f,
          -1.0E7f,
          0x1p-16f,
          std::nextafter(0x1p-16f, 0.0f),
          -1.0E-20f,
          std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(),
          infinity,
          -infinity,
          std::numeric_limits<float>::quiet_NaN(),
          1234566.5f};
}

// Every combination of four awkward values: each field position meets every
// neighbour on both paths.
void check_awkward_records(Findings& findings, uint64_t& records) {
  const std::vector<float> values = awkward_values();
  std::vector<std::string> fields;
  for (const float value : values) fields.emplace_back(reference_field(value).text());
  const size_t n = values.size();
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b)
      for (size_t c = 0; c < n; ++c)
        for (size_t d = 0; d < n; ++d) {
          const std::string expected = fields[a] + fields[b] + fields[c] + fields[d] + "\r\n";
          record_matches({values[a], values[b], values[c], values[d]}, expected, findings);
          ++records;
        }
}

// Events as the sampler makes them: momentum components at a polar angle of
// up to 5 degrees, an azimuth on the 2^-24 grid, the energy.
std::array<float, 4> realistic_event(std::mt19937_64& random) {
  constexpr double kBeamEnergy = 5200.0;
  constexpr double kPionMass = 134.98;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double x = 0.03 + 0.97 * uniform(random);
  const double energy = x * kBeamEnergy;
  const double momentum = std::sqrt(energy * energy - kPionMass * kPionMass);
  const double polar = (0.05 + 4.9 * uniform(random)) * 6.283185 / 360.0;
  const double azimuth = 6.283185 * static_cast<double>(random() >> 40) * 0x1p-24;
  const double transverse = momentum * std::sin(polar);
  return {static_cast<float>(transverse * std::cos(azimuth)),
          static_cast<float>(transverse * std::sin(azimuth)),
          static_cast<float>(momentum * std::cos(polar)),
          static_cast<float>(std::sqrt(momentum * momentum + kPionMass * kPionMass))};
}

std::array<float, 4> random_patterns(std::mt19937_64& random) {
  std::array<float, 4> values{};
  for (float& value : values) value = std::bit_cast<float>(static_cast<uint32_t>(random()));
  return values;
}

void check_random_records(Findings& findings, uint64_t& records) {
  constexpr int kRecordsEach = 1'000'000;
  std::mt19937_64 random(20240614);
  for (int record = 0; record < kRecordsEach; ++record) {
    const std::array<float, 4> event = realistic_event(random);
    record_matches(event, reference_record(event), findings);
    const std::array<float, 4> patterns = random_patterns(random);
    record_matches(patterns, reference_record(patterns), findings);
    records += 2;
  }
}

// The event record written out in full: these bytes, not a reference.
void check_worked_record(Findings& findings, uint64_t& records) {
  record_matches({12.5f, -3.0E-4f, 5123.7f, 0.0f},
                 "   12.50000     -3.0000001E-04   5123.700      0.0000000E+00\r\n", findings);
  record_matches({-0.5f, 0.1f, 9999999.0f, 1.0E7f},
                 " -0.5000000      0.1000000       9999999.      1.0000000E+07\r\n", findings);
  records += 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_arguments(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: verify_event_fields [--threads N] [first_pattern [last_pattern]]\n"
                 "       patterns 0 to 0xFFFFFFFF, first <= last; N from 1 to 64\n");
    return 2;
  }
  Findings findings;
  run_exhaustive_pass(*options, findings);
  const uint64_t field_mismatches = findings.count();

  const auto started = Clock::now();
  uint64_t records = 0;
  check_worked_record(findings, records);
  check_awkward_records(findings, records);
  check_random_records(findings, records);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("records: %llu records of mixed values, %.1f s\n",
              static_cast<unsigned long long>(records), elapsed);

  const uint64_t mismatches = findings.count();
  std::printf("verify_event_fields: %llu mismatches (%llu in the pass over patterns)\n",
              static_cast<unsigned long long>(mismatches),
              static_cast<unsigned long long>(field_mismatches));
  return mismatches == 0 ? 0 : 1;
}
