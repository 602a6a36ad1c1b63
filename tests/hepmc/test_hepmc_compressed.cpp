// pi0hepmc's compressed output and the digits of its event records: a
// compressed export, read back by the command-line tools gzip and zstd
// (not by the exporter's code), is the plain export to the byte, one file
// and parts; a compressed output the system refuses leaves nothing; an
// event record is exactly the text written here by hand from events.dat.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hepmc/export_testing.h"

namespace pi0test {
namespace {

namespace fs = std::filesystem;

// The bytes that `tool -dc file` writes (the tool found on PATH; the test
// packages of tools/setup-packages install zstd).
std::string decompressed(const std::string& tool, const std::string& file, const WorkDir& dir) {
  ProcessOptions options;
  options.arguments = {"-dc", file};
  const std::string into = dir.file_path("decompressed");
  options.standard_output = Stream::file(into);
  const Outcome outcome = run(tool, options);
  EXPECT_EQ(outcome.exit_status, 0) << tool << " -dc " << file << ": " << outcome.standard_error;
  return read_file(into);
}

// Two golden runs of both processes on carbon: two bins, both processes'
// words and ids in the events, weights other than 1.
std::vector<std::string> golden_sample() {
  return {golden_dir("seeded-omega-carbon"), golden_dir("seeded-incoherent-carbon")};
}

struct Compressed {
  const char* id;
  const char* suffix;
  const char* tool;
  int parts;  // 0: one file
};

class HepmcCompressed : public ::testing::TestWithParam<Compressed> {};

// The default export (mixed, spread) to NAME.hepmc3 and to NAME.hepmc3.SUFFIX
// (or their parts, DIR/NAME.k.hepmc3.SUFFIX): each compressed file
// decompresses to its plain one.
TEST_P(HepmcCompressed, DecompressesToThePlainExport) {
  const Compressed& c = GetParam();
  WorkDir out;
  std::vector<std::string> common{"--quiet"};
  if (c.parts > 0) common.insert(common.end(), {"--parts", std::to_string(c.parts)});
  const std::vector<std::string> runs = golden_sample();
  for (const std::string& name :
       {std::string("sample.hepmc3"), "sample.hepmc3" + std::string(c.suffix)}) {
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), {"-o", out.file_path(name)});
    arguments.insert(arguments.end(), runs.begin(), runs.end());
    const Outcome exported = pi0hepmc(arguments);
    ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
    EXPECT_EQ(exported.standard_error, "");
  }
  std::vector<std::pair<std::string, std::string>> files;  // plain, compressed
  if (c.parts == 0) {
    files.emplace_back("sample.hepmc3", std::string("sample.hepmc3") + c.suffix);
  } else {
    for (int k = 1; k <= c.parts; ++k)
      files.emplace_back("sample." + std::to_string(k) + ".hepmc3",
                         "sample." + std::to_string(k) + ".hepmc3" + c.suffix);
  }
  WorkDir scratch;
  for (const auto& [plain, compressed] : files) {
    SCOPED_TRACE(compressed);
    ASSERT_TRUE(out.exists(plain));
    ASSERT_TRUE(out.exists(compressed));
    const std::string text = out.read(plain);
    ASSERT_NE(text.find("END_EVENT_LISTING"), std::string::npos);
    EXPECT_LT(fs::file_size(out.file_path(compressed)), text.size() / 4);
    // Compared whole; a mismatch would print megabytes.
    EXPECT_TRUE(decompressed(c.tool, out.file_path(compressed), scratch) == text);
  }
  // Nothing else: no temporary file left, no part under another name.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2 * files.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, HepmcCompressed,
                         ::testing::Values(Compressed{"Gzip", ".gz", "gzip", 0},
                                           Compressed{"Zstd", ".zst", "zstd", 0},
                                           Compressed{"GzipParts", ".gz", "gzip", 3},
                                           Compressed{"ZstdParts", ".zst", "zstd", 2}),
                         [](const ::testing::TestParamInfo<Compressed>& info) {
                           return std::string(info.param.id);
                         });

// A compressed file that the system refuses to let grow: the message gives
// the system's reason and nothing is left, for one file and for parts.
struct RefusedOutput {
  const char* id;
  const char* name;
  int parts;
};

class HepmcCompressedRefused : public ::testing::TestWithParam<RefusedOutput> {};

TEST_P(HepmcCompressedRefused, NamesTheReasonAndLeavesNothing) {
  const RefusedOutput& c = GetParam();
  WorkDir out;
  const std::string output = out.file_path(c.name);
  ProcessOptions options;
  // Far below the compressed run information of the sample.
  options.file_size_limit = 2000;
  options.ignored_signals = {SIGXFSZ};
  options.arguments = {"--quiet", "-o", output};
  if (c.parts > 0)
    options.arguments.insert(options.arguments.end(),
                             {"--parts", std::to_string(c.parts), "--workers", "1"});
  for (const std::string& run : golden_sample()) options.arguments.push_back(run);
  const Outcome exported = run(PI0HEPMC_PATH, options);
  EXPECT_EQ(exported.exit_status, 1);
  const std::string written = c.parts > 0 ? out.file_path("sample.1.hepmc3.zst") : output;
  EXPECT_EQ(exported.standard_error,
            "pi0hepmc: " + written + ": cannot be written (File too large)\n");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HepmcCompressedRefused,
                         ::testing::Values(RefusedOutput{"Gzip", "sample.hepmc3.gz", 0},
                                           RefusedOutput{"Zstd", "sample.hepmc3.zst", 0},
                                           RefusedOutput{"ZstdParts", "sample.hepmc3.zst", 2}),
                         [](const ::testing::TestParamInfo<RefusedOutput>& info) {
                           return std::string(info.param.id);
                         });

// The first two events of a golden run as generated (--run-order
// --bin-centres), written here by hand from its events.dat: each field with
// its own digits (9 significant ones in the %e form, the rest zeros), the
// nucleus mass to 9 digits, the pi0's generated mass the generator's; the
// cross-section with every digit of its double, the weight with 23.
struct Record2 {
  const char* golden;
  const char* expected;
};

class HepmcEventText : public ::testing::TestWithParam<Record2> {};

TEST_P(HepmcEventText, FirstEventsAsWrittenByHand) {
  const Record2& c = GetParam();
  WorkDir out;
  const std::string file = out.file_path("events.hepmc3");
  const Outcome exported =
      pi0hepmc({"--quiet", "--run-order", "--bin-centres", "-o", file, golden_dir(c.golden)});
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
  const std::string text = read_file(file);
  const size_t from = text.find("\nE 1 ");
  const size_t to = text.find("\nE 3 ");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + 1, to - from), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Goldens, HepmcEventText,
    ::testing::Values(
        // events.dat:   3.720746       3.107354       222.1641       260.0000
        //               71.99937      -50.34692       4026.396       4029.615
        Record2{"omega-carbon",
                "E 1 1 3\n"
                "U MEV MM\n"
                "W 1.0000000000000000000000e+00\n"
                "A 0 GenCrossSection 598996.9992844539 0 200 200\n"
                "A 0 process omega\n"
                "A 0 signal_process_id 2\n"
                "P 1 0 22 0.00000000e+00 0.00000000e+00 5.20000000e+03 5.20000000e+03 "
                "0.00000000e+00 4\n"
                "P 2 0 1000060120 0.00000000e+00 0.00000000e+00 0.00000000e+00 1.11748643e+04 "
                "1.11748643e+04 4\n"
                "V -1 0 [1,2]\n"
                "P 3 -1 111 3.72074600e+00 3.10735400e+00 2.22164100e+02 2.60000000e+02 "
                "1.34980000e+02 1\n"
                "E 2 1 3\n"
                "U MEV MM\n"
                "W 1.0000000000000000000000e+00\n"
                "A 0 GenCrossSection 598996.9992844539 0 200 200\n"
                "A 0 process omega\n"
                "A 0 signal_process_id 2\n"
                "P 1 0 22 0.00000000e+00 0.00000000e+00 5.20000000e+03 5.20000000e+03 "
                "0.00000000e+00 4\n"
                "P 2 0 1000060120 0.00000000e+00 0.00000000e+00 0.00000000e+00 1.11748643e+04 "
                "1.11748643e+04 4\n"
                "V -1 0 [1,2]\n"
                "P 3 -1 111 7.19993700e+01 -5.03469200e+01 4.02639600e+03 4.02961500e+03 "
                "1.34980000e+02 1\n"},
        // events.dat:  -199.5312       30.39239       5136.982       5142.717
        //              -129.7215      -154.4205       5133.007       5138.740
        Record2{"incoherent-lead",
                "E 1 1 3\n"
                "U MEV MM\n"
                "W 1.0000000000000000000000e+00\n"
                "A 0 GenCrossSection 1386227.758396496 0 200 200\n"
                "A 0 process incoherent\n"
                "A 0 signal_process_id 1\n"
                "P 1 0 22 0.00000000e+00 0.00000000e+00 5.20000000e+03 5.20000000e+03 "
                "0.00000000e+00 4\n"
                "P 2 0 1000822080 0.00000000e+00 0.00000000e+00 0.00000000e+00 1.93687692e+05 "
                "1.93687692e+05 4\n"
                "V -1 0 [1,2]\n"
                "P 3 -1 111 -1.99531200e+02 3.03923900e+01 5.13698200e+03 5.14271700e+03 "
                "1.34980000e+02 1\n"
                "E 2 1 3\n"
                "U MEV MM\n"
                "W 1.0000000000000000000000e+00\n"
                "A 0 GenCrossSection 1386227.758396496 0 200 200\n"
                "A 0 process incoherent\n"
                "A 0 signal_process_id 1\n"
                "P 1 0 22 0.00000000e+00 0.00000000e+00 5.20000000e+03 5.20000000e+03 "
                "0.00000000e+00 4\n"
                "P 2 0 1000822080 0.00000000e+00 0.00000000e+00 0.00000000e+00 1.93687692e+05 "
                "1.93687692e+05 4\n"
                "V -1 0 [1,2]\n"
                "P 3 -1 111 -1.29721500e+02 -1.54420500e+02 5.13300700e+03 5.13874000e+03 "
                "1.34980000e+02 1\n"}),
    [](const ::testing::TestParamInfo<Record2>& info) {
      std::string id = info.param.golden;
      for (char& ch : id)
        if (ch == '-') ch = '_';
      return id;
    });

}  // namespace
}  // namespace pi0test
