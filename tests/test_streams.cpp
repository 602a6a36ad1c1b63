// Random streams: the jump-ahead against plain stepping, the stream option of
// pi0gen, its warning for a run longer than its stream and its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "generator/random.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace pi0test {
namespace {

uint32_t stepped(uint32_t state, uint64_t steps) {
  auto seed = static_cast<int32_t>(state);
  for (uint64_t i = 0; i < steps; ++i) pi0::UNIFORM_DRAW(seed);
  return static_cast<uint32_t>(seed);
}

TEST(Streams, JumpAheadEqualsPlainStepping) {
  // Short jumps of every bit pattern up to 2^12, from a few states.
  for (uint32_t state : {0u, 1u, 0x8000'0000u, 0xFFFF'FFFFu, 2783094533u}) {
    for (uint64_t steps : {0ull, 1ull, 2ull, 3ull, 255ull, 256ull, 4095ull}) {
      EXPECT_EQ(pi0::jump_ahead(state, steps), stepped(state, steps)) << state << " + " << steps;
    }
  }
  // The first two streams start where stepping from state 0 arrives.
  EXPECT_EQ(static_cast<uint32_t>(pi0::stream_start(0)), 0u);
  EXPECT_EQ(static_cast<uint32_t>(pi0::stream_start(1)), stepped(0u, pi0::kStreamLength));
}

TEST(Streams, MiddleAndLastStreamsByCompositionIdentities) {
  // Stepping one stream length from the start of a stream arrives at the
  // start of the next; from the start of the last stream it arrives back at
  // state 0, since the generator runs through all 2^32 states.
  for (uint32_t stream : {127u, 128u}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(stepped(static_cast<uint32_t>(pi0::stream_start(stream)), pi0::kStreamLength),
              static_cast<uint32_t>(pi0::stream_start(stream + 1)));
  }
  EXPECT_EQ(
      stepped(static_cast<uint32_t>(pi0::stream_start(pi0::kStreamCount - 1)), pi0::kStreamLength),
      0u);
  // A jump of a whole cycle changes nothing, and jumps add up.
  for (uint32_t state : {0u, 12345u, 0xFFFF'FFFFu}) {
    EXPECT_EQ(pi0::jump_ahead(state, uint64_t{1} << 32), state);
    EXPECT_EQ(pi0::jump_ahead(pi0::jump_ahead(state, 3'000'000'000ull), 1'294'967'296ull), state);
  }
  // Every stream starts at a different state.
  std::vector<uint32_t> starts;
  for (uint32_t stream = 0; stream < pi0::kStreamCount; ++stream)
    starts.push_back(static_cast<uint32_t>(pi0::stream_start(stream)));
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
}

std::string golden(const std::string& file) {
  std::ifstream in(std::string(PI0GEN_SOURCE_DIR) + "/tests/golden/incoherent-carbon/" + file,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void prepare_golden_carbon_run(const WorkDir& dir) {
  write_tables(dir, 1, 1);
  dir.write("in.dat", run_card("300", "1", "1", "2.0", "0.9", "0.01"));
  dir.create_result_files();
}

TEST(StreamOption, StreamZeroIsTheRunWithoutOptions) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--stream", "0"},
        std::vector<std::string>{"--stream=0"}}) {
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.back());
    WorkDir dir;
    prepare_golden_carbon_run(dir);
    RunResult result = dir.run(with_arguments(arguments));
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      EXPECT_EQ(dir.read(file), golden(file)) << file;
  }
}

TEST(StreamOption, TwoStreamsGiveDifferentEventsOfTheSameRun) {
  WorkDir first;
  prepare_golden_carbon_run(first);
  ASSERT_EQ(first.run(with_arguments({"--stream", "1"})).exit_status, 0);
  WorkDir second;
  prepare_golden_carbon_run(second);
  ASSERT_EQ(second.run(with_arguments({"--stream", "2"})).exit_status, 0);
  const std::string header_end = "EPI0 (MeV)\r\n";
  const std::string events_1 = first.read("events.dat");
  const std::string events_2 = second.read("events.dat");
  const size_t body = events_1.find(header_end) + header_end.size();
  // Same header, same number of records, no record in common.
  EXPECT_EQ(events_1.substr(0, body), golden("events.dat").substr(0, body));
  ASSERT_EQ(events_1.size(), events_2.size());
  EXPECT_NE(events_1.substr(body, 62), events_2.substr(body, 62));
  EXPECT_EQ(events_2.find(events_1.substr(body, 62)), std::string::npos);
  // The cross-sections do not depend on the stream.
  EXPECT_EQ(first.read("dsdteta.dat"), golden("dsdteta.dat"));
}

// One positive cell among the 520 bins that trials reach from XMIN = 0: about
// 1040 draws per event, so 20000 events take more than one stream.
double single_cell(int record) {
  return record % 43 == 22 ? 1.0 : 0.0;
}

TEST(StreamOption, RunLongerThanItsStreamWarnsAfterItEnds) {
  WorkDir dir;
  dir.write("NIC.dat", table(2150, single_cell));
  dir.write("in.dat", run_card("20000", "1", "1", "2.0", "0.0", "0.01"));
  dir.create_result_files();
  RunResult result = dir.run(with_arguments({"--stream", "255"}));
  ASSERT_EQ(result.exit_status, 0);
  // The run is complete: the warning comes after the last table.
  EXPECT_NE(dir.read("dsdteta.dat").find("4.95000000000000"), std::string::npos);
  const std::string prefix = "pi0gen: warning: the run took ";
  ASSERT_EQ(result.standard_error.rfind(prefix, 0), 0u) << result.standard_error;
  const std::string rest = result.standard_error.substr(result.standard_error.find(" random"));
  EXPECT_EQ(rest,
            " random draws, more than the 16777216 of stream 255: it went on into stream 0, so it "
            "shares draws with runs there. Its results are complete and valid. For independent "
            "jobs this long, leave each job enough streams (pi0scan --stream-step) or use the "
            "counter-based generator (--seed), which has no such limit\n");
  EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);

  // Without the option the same run is the plain run of stream 0: silent.
  dir.create_result_files();
  RunResult plain = dir.run();
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.standard_error, "");
}

// The warning says truly where a long run went: into the next streams, into
// every other stream, or round the whole cycle.
TEST(StreamOption, OverlapWarningNamesWhereTheRunWentAndTheRemedy) {
  const std::string remedy =
      ". Its results are complete and valid. For independent jobs this long, leave each job "
      "enough streams (pi0scan --stream-step) or use the counter-based generator (--seed), which "
      "has no such limit\n";
  const struct {
    uint32_t stream;
    uint64_t draws;
    const char* where;
  } cases[] = {
      {5, 16777217,
       "the run took 16777217 random draws, more than the 16777216 of stream 5: it "
       "went on into stream 6, so it shares draws with runs there"},
      {254, 3 * 16777216ull,
       "the run took 50331648 random draws, more than the 16777216 of "
       "stream 254: it went on into the next 2 streams, 255 to 0, so it "
       "shares draws with runs there"},
      {7, 256 * 16777216ull,
       "the run took 4294967296 random draws, more than the 16777216 of "
       "stream 7: it used every other stream too, so it shares draws with "
       "a run on any stream"},
      // Past the whole cycle the sequence comes round to the run's own start.
      {5, 263 * 16777216ull,
       "the run took 4412407808 random draws, more than the 16777216 of "
       "stream 5: more than the whole cycle of 4294967296 draws, so its "
       "later events repeat its own earlier draws and every stream's"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pi0::stream_overlap_warning(c.stream, c.draws),
              std::string("pi0gen: warning: ") + c.where + remedy);
  }
}

// A run that reaches energy bins outside the grid stops at the first trial
// that does, whichever stream it starts on; the check that some event can be
// accepted reads no cell outside the grid. Example omega-decay tables on
// carbon, XMIN 2.5: trials reach the bins from 521 to 1301.
TEST(StreamOption, StopsAtTheFirstTrialOutsideTheGrid) {
  const struct {
    const char* stream;
    int bin;
  } cases[] = {{"0", 1301}, {"128", 1079}, {"255", 1187}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    WorkDir dir;
    for (const char* name : {"WNC_C.dat", "WNI_C.dat", "WNII_C.dat"}) {
      std::ifstream table(std::string(PI0GEN_SOURCE_DIR) + "/examples/tables/" + name);
      std::ostringstream text;
      text << table.rdbuf();
      dir.write(name, text.str());
    }
    dir.write("in.dat", run_card("1000", "2", "1", "2.0", "2.5", "0.01"));
    dir.create_result_files();
    RunResult result = dir.run(with_arguments({"--stream", c.stream}));
    EXPECT_EQ(result.exit_status, 408 % 256);
    EXPECT_EQ(dir.diagnostic(result),
              "forrtl: severe (408): fort: (2): Subscript #2 of the array DSDE has value " +
                  std::to_string(c.bin) + " which is greater than the upper bound of 1000\n\n");
  }
}

TEST(StreamOption, HelpAndVersion) {
  WorkDir dir;
  RunResult version = dir.run(with_arguments({"--version"}));
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.standard_output, "pi0gen 1.1.0\n");
  RunResult help = dir.run(with_arguments({"--help"}));
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.standard_output.rfind("usage: pi0gen [--stream K]", 0), 0u);
  EXPECT_EQ(help.standard_error, "");
}

// A usage error opens no file: the result files keep what they held.
TEST(StreamOption, UsageErrorsTouchNoFile) {
  const struct {
    std::vector<std::string> arguments;
    const char* problem;
  } cases[] = {
      {{"--stream"}, "pi0gen: --stream needs a stream number\n"},
      {{"--stream", "256"}, "pi0gen: not a stream number from 0 to 255: '256'\n"},
      {{"--stream", "-1"}, "pi0gen: not a stream number from 0 to 255: '-1'\n"},
      {{"--stream", "1.5"}, "pi0gen: not a stream number from 0 to 255: '1.5'\n"},
      {{"--stream="}, "pi0gen: not a stream number from 0 to 255: ''\n"},
      {{"--stream", "1", "--stream", "2"}, "pi0gen: --stream given twice\n"},
      {{"-s", "1"}, "pi0gen: unknown argument '-s'\n"},
      {{"in.dat"}, "pi0gen: unknown argument 'in.dat'\n"},
      {{"--seed", "18446744073709551616"},
       "pi0gen: not a seed from 0 to 18446744073709551615: '18446744073709551616'\n"},
      {{"--seed=-3"}, "pi0gen: not a seed from 0 to 18446744073709551615: '-3'\n"},
      {{"--seed", "1", "--job", "x"},
       "pi0gen: not a job key from 0 to 18446744073709551615: 'x'\n"},
      {{"--seed", "1", "--events", "5"},
       "pi0gen: not an event range FIRST:COUNT (two whole numbers, the sum at most "
       "2147483647): '5'\n"},
      {{"--seed", "1", "--events", "2147483647:1"},
       "pi0gen: not an event range FIRST:COUNT (two whole numbers, the sum at most "
       "2147483647): '2147483647:1'\n"},
      {{"--seed", "1", "--stream", "2"},
       "pi0gen: --stream and --seed choose two different generators: give one of them\n"},
      {{"--events", "0:10"},
       "pi0gen: --job and --events belong to the counter-based generator: give --seed too\n"},
      {{"--threads", "0"}, "pi0gen: not a number of threads from 1 to 1024: '0'\n"},
      {{"--seed", "1", "--threads", "1025"},
       "pi0gen: not a number of threads from 1 to 1024: '1025'\n"},
      {{"--threads", "2", "--threads=2"}, "pi0gen: --threads given twice\n"},
      // Known only once the card is read, but still before anything is written.
      {{"--seed", "1", "--events", "250:51"},
       "pi0gen: --events 250:51 goes beyond the 300 events of the run card's NEVENT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    WorkDir dir;
    prepare_golden_carbon_run(dir);
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      dir.write(name, "old content\n");
    RunResult result = dir.run(with_arguments(c.arguments));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_error,
              std::string(c.problem) +
                  "usage: pi0gen [--stream K] [--threads N]            (K from 0 to 255)\n"
                  "       pi0gen --seed S [--job J] [--events FIRST:COUNT] [--threads N]\n");
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      EXPECT_EQ(dir.read(name), "old content\n") << name;
  }
}

}  // namespace
}  // namespace pi0test
