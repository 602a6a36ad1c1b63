// The bottom layer on its own: the diagnostic texts, the layout of the
// call-stack listing, the run's integer arithmetic and the channel registry.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/arithmetic.h"
#include "runtime/call_stack.h"
#include "runtime/channels.h"
#include "runtime/diagnostics.h"
#include "runtime/fatal_stop.h"
#include "runtime/termination.h"
#include "tests/harness.h"

namespace pi0test {
namespace {

TEST(Diagnostics, FileTemplatesFilledWithChannelAndPath) {
  const struct {
    int number;
    const char* expected;
  } cases[] = {
      {9, "permission to access file denied, unit 8, file /w/events.dat"},
      {24, "end-of-file during read, unit 8, file /w/events.dat"},
      {29, "file not found, unit 8, file /w/events.dat"},
      {30, "open failure, unit 8, file /w/events.dat"},
      {38, "error during write, unit 8, file /w/events.dat"},
      {39, "error during read, unit 8, file /w/events.dat"},
      {59, "list-directed I/O syntax error, unit 8, file /w/events.dat"},
      {64, "input conversion error, unit 8, file /w/events.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(pi0::file_diagnostic_text(c.number, 8, "/w/events.dat"), c.expected);
  }
  // A path holding a percent sign is copied, not read as a placeholder.
  EXPECT_EQ(pi0::file_diagnostic_text(29, 12, "/a %d %s/in.dat"),
            "file not found, unit 12, file /a %d %s/in.dat");
}

TEST(Diagnostics, IndexTextsEndInTheirOwnLineFeed) {
  EXPECT_EQ(pi0::index_text("NX", 1, 0, 1, 10000),
            "fort: (3): Subscript #1 of the array NX has value 0 which is less than the lower "
            "bound of 1\n");
  EXPECT_EQ(pi0::index_text("DSDE", 2, 1001, 1, 1000),
            "fort: (2): Subscript #2 of the array DSDE has value 1001 which is greater than the "
            "upper bound of 1000\n");
  EXPECT_EQ(pi0::index_text("DS", 1, std::numeric_limits<int32_t>::min(), 1, 1000),
            "fort: (3): Subscript #1 of the array DS has value -2147483648 which is less than the "
            "lower bound of 1\n");
}

TEST(Diagnostics, SevereLineWithTheSystemTextFirst) {
  EXPECT_EQ(pi0::diagnostic_lines(29, "file not found, unit 1, file /w/in.dat", 0),
            "forrtl: severe (29): file not found, unit 1, file /w/in.dat\n");
  EXPECT_EQ(pi0::diagnostic_lines(38, "error during write, unit 8, file /w/events.dat", ENOSPC),
            "forrtl: No space left on device\n"
            "forrtl: severe (38): error during write, unit 8, file /w/events.dat\n");
  // The index text brings its own line feed: an empty line follows.
  EXPECT_EQ(pi0::diagnostic_lines(408, pi0::index_text("NX", 1, 10001, 1, 10000), 0),
            "forrtl: severe (408): fort: (2): Subscript #1 of the array NX has value 10001 which "
            "is greater than the upper bound of 10000\n\n");
}

TEST(CallStackListing, ColumnsOfTheHeaderAndOfALine) {
  EXPECT_EQ(pi0::listing_header(),
            "Image              PC        Routine            Line        Source             \n");
  EXPECT_EQ(pi0::listing_header().size(), 80u);
  pi0::ListingFrame known;
  known.image = "pi0gen";
  known.pc = 0x1A2Bu;
  known.routine = "pi0::generate_events";  // cut to 17 characters
  known.line = 123;
  known.source = "sampler.cpp";
  EXPECT_EQ(pi0::listing_line(known),
            "pi0gen             00001A2B  pi0::generate_eve         123  sampler.cpp\n");
  EXPECT_EQ(pi0::listing_line(pi0::ListingFrame{}),
            "Unknown            Unknown   Unknown               Unknown  Unknown\n");
}

TEST(CallStackListing, NamesTheActiveRoutines) {
  const std::string listing = pi0::call_stack_listing();
  ASSERT_EQ(listing.rfind(pi0::listing_header(), 0), 0u);
  // The first line is this test's own body, in the test executable.
  const std::string first = listing.substr(pi0::listing_header().size(), 19);
  EXPECT_EQ(first, "test_runtime       ");
}

TEST(Arithmetic, TruncationAndWrappingIndexSums) {
  const struct {
    double value;
    int32_t expected;
  } cases[] = {
      {2.9999999999999996, 2},
      {-0.5, 0},
      {-2.7, -2},
      {2147483647.9, 2147483647},
      {-2147483648.9, std::numeric_limits<int32_t>::min()},
      {2147483648.0, std::numeric_limits<int32_t>::min()},
      {-2147483649.0, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(pi0::trunc_to_int(c.value), c.expected);
  }
  EXPECT_EQ(pi0::add_wrapping(2147483647, 1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(pi0::add_wrapping(std::numeric_limits<int32_t>::min(), 1), -2147483647);
}

using Channels = InWorkDir;

TEST_F(Channels, ReopeningAChannelClosesItsFileAndKeepsTheNewName) {
  dir_.write("first.dat", "");
  dir_.write("second.dat", "");
  const pi0::Expected<int> first = pi0::open_channel(5, "first.dat", O_RDONLY);
  const pi0::Expected<int> second = pi0::open_channel(5, "second.dat", O_RDONLY);
  ASSERT_TRUE(first.ok() && second.ok());
  // The first descriptor was closed before the second open, which reuses it.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(pi0::channel_path(5), dir_.path() + "/second.dat");
  pi0::close_channel(5);
  EXPECT_EQ(pi0::channel_path(0), "Unknown");
}

TEST_F(Channels, MissingFileIsReportedToTheCaller) {
  const pi0::Expected<int> opened = pi0::open_channel(3, "absent.dat", O_RDONLY);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure(), (pi0::FileFailure{29, 3, 0}));
  EXPECT_EQ(pi0::describe(opened.failure()).message,
            "file not found, unit 3, file " + dir_.path() + "/absent.dat");
}

TEST_F(Channels, ChannelOutsideTheRegistryIsAFailedOpen) {
  dir_.write("in.dat", "");
  EXPECT_EXIT(pi0::value_or_stop(pi0::open_channel(100, "in.dat", O_RDONLY)),
              ::testing::ExitedWithCode(30),
              "^forrtl: Bad file descriptor\n"
              "forrtl: severe \\(30\\): open failure, unit 100, file /[^\n]*/in.dat\n");
}

// ---------------------------------------------------------------------------
// End hooks

// A hook that notes its name in `ran` and reports a failure on `channel`
// when that is not 0.
struct NotingHook {
  NotingHook(std::string hook_name, int rank, std::vector<std::string>& ran_list, int channel = 0)
      : name(std::move(hook_name)),
        ran(ran_list),
        failing_channel(channel),
        hook(&NotingHook::run, this, rank) {}

  static pi0::Status run(void* context, pi0::EndCause) {
    auto* self = static_cast<NotingHook*>(context);
    self->ran.push_back(self->name);
    if (self->failing_channel == 0) return {};
    return pi0::FileFailure{38, self->failing_channel, 28};
  }

  std::string name;
  std::vector<std::string>& ran;
  int failing_channel;
  pi0::EndHook hook;
};

TEST(EndHooks, LowestRankFirstThenLatestAddedFirstEachOnce) {
  std::vector<std::string> ran;
  NotingHook file7("file 7", 7, ran);
  NotingHook loop("event loop", pi0::kRankLoop, ran);
  NotingHook file2("file 2", 2, ran);
  NotingHook later7("later 7", 7, ran);
  for (NotingHook* hook : {&file7, &loop, &file2, &later7}) pi0::add_end_hook(hook->hook);
  pi0::add_end_hook(file2.hook);  // already there: stays where it is
  EXPECT_TRUE(pi0::run_end_hooks(pi0::EndCause::kFatalStop).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"event loop", "file 2", "later 7", "file 7"}));
  ran.clear();
  EXPECT_TRUE(pi0::run_end_hooks(pi0::EndCause::kSignal).ok());
  EXPECT_TRUE(ran.empty());
}

TEST(EndHooks, NoneIsDroppedHoweverManyThereAre) {
  std::vector<std::string> ran;
  std::vector<std::unique_ptr<NotingHook>> hooks;
  for (int i = 0; i < 1000; ++i) {
    hooks.push_back(std::make_unique<NotingHook>(std::to_string(i), 1 + i % 99, ran));
    pi0::add_end_hook(hooks.back()->hook);
  }
  EXPECT_TRUE(pi0::run_end_hooks(pi0::EndCause::kFatalStop).ok());
  EXPECT_EQ(ran.size(), 1000u);
}

TEST(EndHooks, RemovedHooksDoNotRun) {
  std::vector<std::string> ran;
  NotingHook kept("kept", 1, ran);
  pi0::add_end_hook(kept.hook);
  {
    NotingHook gone("gone with its owner", 1, ran);
    pi0::add_end_hook(gone.hook);
  }
  NotingHook removed("removed", 2, ran);
  pi0::add_end_hook(removed.hook);
  pi0::remove_end_hook(removed.hook);
  pi0::remove_end_hook(removed.hook);
  EXPECT_TRUE(pi0::run_end_hooks(pi0::EndCause::kFatalStop).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));
}

TEST(EndHooks, EveryHookRunsAndTheFirstFailureIsReported) {
  std::vector<std::string> ran;
  NotingHook first("first", 1, ran);
  NotingHook fails_on_7("fails on 7", 7, ran, 7);
  NotingHook fails_on_8("fails on 8", 8, ran, 8);
  for (NotingHook* hook : {&first, &fails_on_7, &fails_on_8}) pi0::add_end_hook(hook->hook);
  const pi0::Status saved = pi0::run_end_hooks(pi0::EndCause::kFatalStop);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.failure(), (pi0::FileFailure{38, 7, 28}));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "fails on 7", "fails on 8"}));
}

// A hook's owner may go away only once the hook has returned.
TEST(EndHooks, RemovingAHookThatRunsWaitsForItToReturn) {
  struct Blocking {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    static pi0::Status run(void* context, pi0::EndCause) {
      auto* self = static_cast<Blocking*>(context);
      self->started = true;
      while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }
  } blocking;
  pi0::EndHook hook(&Blocking::run, &blocking, 1);
  pi0::add_end_hook(hook);
  std::thread ending([] { (void)pi0::run_end_hooks(pi0::EndCause::kSignal); });
  while (!blocking.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    pi0::remove_end_hook(hook);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  blocking.release = true;
  remover.join();
  ending.join();
  EXPECT_TRUE(removed);
}

TEST(TerminationSignals, TheThreeSignalsAsASet) {
  const sigset_t set = pi0::termination_signals();
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_EQ(sigismember(&set, signal_number), 1);
  for (int signal_number : {SIGQUIT, SIGPIPE, SIGKILL, SIGUSR1})
    EXPECT_EQ(sigismember(&set, signal_number), 0);
}

}  // namespace
}  // namespace pi0test
