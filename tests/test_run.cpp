// The run driver and the fatal stop, seen from outside: pi0gen in a fresh
// working directory, its exit status, its standard error and its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "tests/harness.h"

namespace pi0test {
namespace {

double flat_peak(int record) {
  return (record % 43) >= 20 ? 0.5 : 0.0;
}

// A complete carbon run: card, NIC.dat and the three result files.
void prepare_carbon_run(const WorkDir& dir, const std::string& card) {
  dir.write("in.dat", card);
  dir.write("NIC.dat", table(2150, flat_peak));
  dir.create_result_files();
}

const std::string kGoodCard = run_card("5", "1", "1", "2.0", "0.9", "0.01");

TEST(RunDriver, NormalRunIsSilentAndEndsWithStatusZero) {
  WorkDir dir;
  prepare_carbon_run(dir, kGoodCard);
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(dir.read("events.dat").substr(0, 59),
            "  INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING\r\n");
}

struct MissingFileCase {
  const char* removed;
  int channel;
};

// The open order decides which missing file is reported; a run that stops
// before the run titles are written leaves every result file as it was.
TEST(RunDriver, OpenOrderDecidesWhichMissingFileIsReported) {
  const MissingFileCase cases[] = {
      {"in.dat", 1}, {"d2sdtetadx.dat", 2}, {"NIC.dat", 3}, {"dsdteta.dat", 7}, {"events.dat", 8}};
  for (const MissingFileCase& c : cases) {
    SCOPED_TRACE(c.removed);
    WorkDir dir;
    prepare_carbon_run(dir, kGoodCard);
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      dir.write(name, "old content\n");
    dir.remove(c.removed);
    RunResult result = dir.run();
    EXPECT_EQ(result.exit_status, 29);
    EXPECT_EQ(dir.diagnostic(result), "forrtl: severe (29): file not found, unit " +
                                          std::to_string(c.channel) + ", file <DIR>/" + c.removed +
                                          "\n");
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}) {
      if (!dir.exists(name)) continue;
      EXPECT_EQ(dir.read(name), "old content\n") << name;
    }
  }
}

TEST(RunDriver, MissingResultFileIsReportedBeforeAMalformedCardIsRead) {
  WorkDir dir;
  prepare_carbon_run(dir, "abc\n");
  dir.remove("d2sdtetadx.dat");
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 29);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (29): file not found, unit 2, file <DIR>/d2sdtetadx.dat\n");
}

TEST(RunDriver, TablesAndIntegralsComeBeforeTheLastOpens) {
  // A bad table stops the run before events.dat, itself missing, is opened.
  WorkDir dir;
  prepare_carbon_run(dir, kGoodCard);
  dir.write("NIC.dat", "1 2 x\n");
  dir.remove("events.dat");
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 59);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (59): list-directed I/O syntax error, unit 3, file <DIR>/NIC.dat\n");
}

struct CardCase {
  const char* name;
  std::string card;
  int status;
  std::string diagnostic;
};

TEST(RunDriver, RunCardFailures) {
  const std::string eof =
      "forrtl: severe (24): end-of-file during read, unit 1, file <DIR>/in.dat\n";
  const CardCase cases[] = {
      {"five records", "5\n1\n1\n2.0\n0.9\n", 24, eof},
      {"empty card", "", 24, eof},
      {"all six values on one record", "5 1 1 2.0 0.9 0.01\n", 24, eof},
      {"letters", "abc\n1\n1\n2.0\n0.9\n0.01\n", 59,
       "forrtl: severe (59): list-directed I/O syntax error, unit 1, file <DIR>/in.dat\n"},
      {"NEVENT beyond 32 bits", run_card("2147483648", "1", "1", "2.0", "0.9", "0.01"), 64,
       "forrtl: severe (64): input conversion error, unit 1, file <DIR>/in.dat\n"},
      {"NEVENT 3e9", run_card("3e9", "1", "1", "2.0", "0.9", "0.01"), 64,
       "forrtl: severe (64): input conversion error, unit 1, file <DIR>/in.dat\n"},
      {"real where an integer is due is cut, then a word fails",
       run_card("5.7", "1", "1", "x", "", ""), 59,
       "forrtl: severe (59): list-directed I/O syntax error, unit 1, file <DIR>/in.dat\n"},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    prepare_carbon_run(dir, c.card);
    RunResult result = dir.run();
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(dir.diagnostic(result), c.diagnostic);
    EXPECT_EQ(dir.read("events.dat"), "");
  }
}

TEST(RunDriver, RecordsAfterTheSixthReadAreNeverLookedAt) {
  WorkDir dir;
  prepare_carbon_run(dir, "5 999\n1\n1\n2.0\n0.9\n0.01\nnot a number\n)(\n");
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "");
  // 8 header records and NEVENT = 5 event records.
  std::string events = dir.read("events.dat");
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 13);
}

// A result file that is a pipe cannot be cut, but receives exactly the bytes
// a regular file would.
TEST(RunDriver, ResultFileThatIsAPipeReceivesTheSameBytes) {
  WorkDir regular;
  prepare_carbon_run(regular, kGoodCard);
  ASSERT_EQ(regular.run().exit_status, 0);

  WorkDir piped;
  prepare_carbon_run(piped, kGoodCard);
  piped.remove("events.dat");
  const std::string fifo = piped.file_path("events.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::atomic<bool> drained{false};
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    char chunk[4096];
    ssize_t got;
    while (fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0)
      received.append(chunk, static_cast<size_t>(got));
    if (fd >= 0) close(fd);
    drained = true;
  });
  RunResult result = piped.run();
  // Should the run have failed before opening the pipe, a writer of our own
  // releases the reader.
  while (!drained) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    usleep(1000);
  }
  reader.join();
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(received, regular.read("events.dat"));
  EXPECT_EQ(piped.read("d2sdtetadx.dat"), regular.read("d2sdtetadx.dat"));
}

TEST(FatalStop, IndexDiagnosticHasAnEmptyLineAndArrivesAs152) {
  WorkDir dir;
  prepare_carbon_run(dir, run_card("5", "1", "1", "100.0", "0.9", "0.01"));
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 408 % 256);
  EXPECT_EQ(result.exit_status, 152);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (408): fort: (2): Subscript #1 of the array DSDE has value 1001 which "
            "is greater than the upper bound of 1000\n\n");
}

// A directory where a file should be: the read of a table is refused (39),
// the open of a result file fails (30); the system's text comes first.
TEST(FatalStop, OperatingSystemTextComesFirstFor30And39) {
  const struct {
    const char* file;
    int status;
    const char* diagnostic;
  } cases[] = {
      {"NIC.dat", 39,
       "forrtl: Is a directory\n"
       "forrtl: severe (39): error during read, unit 3, file <DIR>/NIC.dat\n"},
      {"events.dat", 30,
       "forrtl: Is a directory\n"
       "forrtl: severe (30): open failure, unit 8, file <DIR>/events.dat\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WorkDir dir;
    prepare_carbon_run(dir, kGoodCard);
    dir.remove(c.file);
    ASSERT_EQ(mkdir(dir.file_path(c.file).c_str(), 0755), 0);
    RunResult result = dir.run();
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(dir.diagnostic(result), c.diagnostic);
  }
}

TEST(FatalStop, RefusedAccessGives9) {
  // Root passes every permission check, so the refusal comes from an
  // immutable file where the file system supports it.
  WorkDir dir;
  prepare_carbon_run(dir, kGoodCard);
  std::string events = dir.file_path("events.dat");
  bool refused = false;
  if (geteuid() == 0) {
    refused = std::system(("chattr +i '" + events + "' 2>/dev/null").c_str()) == 0;
  } else {
    refused = chmod(events.c_str(), 0444) == 0;
  }
  if (!refused) GTEST_SKIP() << "no way to refuse access to a file here";
  RunResult result = dir.run();
  if (geteuid() == 0) std::system(("chattr -i '" + events + "'").c_str());
  EXPECT_EQ(result.exit_status, 9);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (9): permission to access file denied, unit 8, file "
            "<DIR>/events.dat\n");
}

// Records are written in blocks: a refused write found when a file is
// flushed, at the end or at a stop for another reason, is what the run reports.
TEST(FatalStop, RefusedWriteOfAResultFileGives38) {
  const std::string full =
      "forrtl: No space left on device\n"
      "forrtl: severe (38): error during write, unit 8, file <DIR>/events.dat\n";
  for (const char* dx : {"0.01", "1e-4"}) {
    SCOPED_TRACE(dx);
    WorkDir dir;
    prepare_carbon_run(dir, run_card("5", "1", "1", "2.0", "0.9", dx));
    dir.remove("events.dat");
    ASSERT_EQ(symlink("/dev/full", dir.file_path("events.dat").c_str()), 0);
    RunResult result = dir.run();
    EXPECT_EQ(result.exit_status, 38);
    EXPECT_EQ(dir.diagnostic(result), full);
    // The other files still receive everything written before the stop.
    EXPECT_EQ(dir.read("dsdteta.dat").substr(0, 59),
              "  INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING\r\n");
  }
}

TEST(FatalStop, CallStackListingHasTheFixedColumns) {
  WorkDir dir;
  prepare_carbon_run(dir, "5\n");
  RunResult result = dir.run();
  ASSERT_EQ(result.exit_status, 24);
  size_t header = result.standard_error.find(kListingHeader);
  ASSERT_NE(header, std::string::npos) << result.standard_error;
  std::string listing = result.standard_error.substr(header + std::string(kListingHeader).size());
  // Image (17), PC as 8 upper-case hex digits, routine (17), line right-aligned
  // in 10, source: two blanks between the columns.
  std::regex line("[^\n]{17}  ([0-9A-F]{8}|Unknown )  [^\n]{17}  [ 0-9A-Za-z]{10}  [^\n]*");
  int lines = 0;
  bool names_the_executable = false;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every listing line ends in a line feed";
    std::string text = listing.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << "[" << text << "]";
    if (text.rfind("pi0gen ", 0) == 0) names_the_executable = true;
    ++lines;
    start = end + 1;
  }
  EXPECT_GE(lines, 3);
  EXPECT_TRUE(names_the_executable) << listing;
}

}  // namespace
}  // namespace pi0test
