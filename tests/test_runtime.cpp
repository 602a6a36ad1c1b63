// The bottom layer on its own: the diagnostic texts, the layout of the
// call-stack listing, the run's integer arithmetic and the channel registry.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/arithmetic.h"
#include "runtime/call_stack.h"
#include "runtime/channels.h"
#include "runtime/diagnostics.h"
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
  const int first = pi0::open_channel(5, "first.dat", O_RDONLY);
  const int second = pi0::open_channel(5, "second.dat", O_RDONLY);
  // The first descriptor was closed before the second open, which reuses it.
  EXPECT_EQ(second, first);
  EXPECT_EQ(pi0::channel_path(5), dir_.path() + "/second.dat");
  pi0::close_channel(5);
  EXPECT_EQ(pi0::channel_path(0), "Unknown");
}

TEST_F(Channels, ChannelOutsideTheRegistryIsAFailedOpen) {
  dir_.write("in.dat", "");
  EXPECT_EXIT(pi0::open_channel(100, "in.dat", O_RDONLY), ::testing::ExitedWithCode(30),
              "^forrtl: Bad file descriptor\n"
              "forrtl: severe \\(30\\): open failure, unit 100, file /[^\n]*/in.dat\n");
}

}  // namespace
}  // namespace pi0test
