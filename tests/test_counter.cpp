// The counter-based generator: Philox4x32-10 against its published answers,
// the draws of an event by their counter, and pi0gen --seed runs cut into
// parts, on one processor and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "generator/counter_random.h"
#include "generator/philox_blocks.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/reference_events.h"

namespace pi0test {
namespace {

using pi0::CounterKey;
using pi0::EventDraws;

// The known-answer vectors published with Random123 for Philox4x32 with ten
// rounds: counter, key, result.
TEST(CounterRandom, PhiloxGivesThePublishedAnswers) {
  const struct {
    pi0::Philox::ctr_type counter;
    pi0::Philox::key_type key;
    std::array<uint32_t, 4> expected;
  } cases[] = {
      {{{0, 0, 0, 0}}, {{0, 0}}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
       {{0xffffffff, 0xffffffff}},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}},
       {{0xa4093822, 0x299f31d0}},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& c : cases) {
    const pi0::Philox::ctr_type block = pi0::philox_block(c.counter, c.key);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(block[i], c.expected[i]) << i;
  }
}

// Draws 1, 2, 5 and 6 of an event: the first two words of its first two
// blocks, top 24 bits. Computed once with an independent implementation of
// Philox (tools/verify-golden has one); the seed and job split into 32-bit
// halves as the counter layout says.
TEST(CounterRandom, DrawsOfAnEventByTheirCounter) {
  const struct {
    uint64_t seed;
    uint64_t job;
    uint32_t event;
    std::array<uint32_t, 4> expected;  // draws 1, 2, 5, 6
  } cases[] = {
      {0, 0, 0, {6694888, 14772677, 16311500, 6074880}},
      {1, 0, 0, {14936070, 15010318, 11274260, 14665164}},
      {20261213, 7, 0, {10772660, 8715825, 7115610, 6312802}},
      {20261213, 7, 1, {11312988, 11600796, 16413098, 5414125}},
      {UINT64_MAX, UINT64_MAX, 2147483646, {13940609, 3016949, 3166053, 7244682}},
      {12345678901234567890ull,
       (uint64_t{1} << 40) | (uint64_t{2} << 32) | 21,
       999,
       {1381999, 77082, 16659021, 11159583}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EventDraws draws({c.seed, c.job}, c.event);
    std::array<uint32_t, 6> k{};
    for (uint32_t& value : k) value = draws.next_k();
    EXPECT_EQ((std::array<uint32_t, 4>{k[0], k[1], k[4], k[5]}), c.expected);
    EXPECT_EQ(draws.taken(), 6u);
  }
}

// Every way of computing batches that this processor has gives the
// library's words, for counters and keys of every kind, across the wrap of
// the block counter at 2^32.
TEST(CounterRandom, EveryBatchWayGivesTheLibrarysWords) {
  std::mt19937_64 choose(20261214);
  const std::vector<pi0::PhiloxBatchWay> ways = pi0::philox_batch_ways();
  ASSERT_FALSE(ways.empty());
  for (int sample = 0; sample < 200; ++sample) {
    const uint64_t bits = choose();
    const pi0::Philox::key_type key{
        {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)}};
    const uint64_t more = choose();
    const uint32_t first_block = sample % 2 == 0 ? static_cast<uint32_t>(choose()) : 0xFFFF'FFFCu;
    const pi0::Philox::ctr_type first{{first_block, static_cast<uint32_t>(more),
                                       static_cast<uint32_t>(more >> 32),
                                       static_cast<uint32_t>(choose())}};
    pi0::BatchWords reference;
    pi0::philox_eight_blocks_scalar(first, key, reference);
    for (unsigned j = 0; j < pi0::kBatchBlocks; ++j) {
      pi0::Philox::ctr_type counter = first;
      counter[0] += j;
      const pi0::Philox::ctr_type block = pi0::philox_block(counter, key);
      for (unsigned w = 0; w < 4; ++w) ASSERT_EQ(reference[4 * j + w], block[w]);
    }
    for (const pi0::PhiloxBatchWay& way : ways) {
      SCOPED_TRACE(way.kind);
      pi0::BatchWords words;
      way.eight_blocks(first, key, words);
      EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(reference)));
      pi0::BatchWords events[pi0::kBatchEvents];
      way.first_blocks(first[1], first[2], first[3], key, events);
      for (unsigned e = 0; e < pi0::kBatchEvents; ++e) {
        pi0::BatchWords expected;
        pi0::philox_eight_blocks_scalar({{0, first[1] + e, first[2], first[3]}}, key, expected);
        EXPECT_TRUE(std::equal(std::begin(events[e]), std::end(events[e]), std::begin(expected)))
            << "event " << e;
      }
    }
  }
}

TEST(CounterRandom, AnEventRunsOutAfterItsLastBlock) {
  EventDraws draws({3, 4}, 5, 0xFFFF'FFFFu);
  for (int i = 0; i < 4; ++i) draws.next_k();
  EXPECT_FALSE(draws.exhausted());
  // The fifth draw would come from block 0 again.
  const uint32_t wrapped = draws.next_k();
  EXPECT_TRUE(draws.exhausted());
  EXPECT_EQ(wrapped, EventDraws({3, 4}, 5).next_k());
}

// ---------------------------------------------------------------------------
// Runs of parts of a job

std::vector<std::string> event_records(const std::string& events_file) {
  std::vector<std::string> out;
  size_t at = 0;
  for (int header = 0; header < 8; ++header) at = events_file.find("\r\n", at) + 2;
  for (; at < events_file.size(); at += 62) out.push_back(events_file.substr(at, 62));
  return out;
}

// The worked example of docs/random-numbers.md, word for word: the blocks
// of event 0 of carbon bin 11's job under seed 1, and the event record that
// pi0gen makes of them with the example table.
TEST(CounterRandom, TheWorkedExampleOfTheDocumentation) {
  const uint64_t job = (uint64_t{1} << 40) + (uint64_t{1} << 32) + 11;
  ASSERT_EQ(job, 1103806595083u);
  const pi0::Philox::key_type key = EventDraws::philox_key({1, job});
  const struct {
    uint32_t block;
    std::array<uint32_t, 4> words;
  } blocks[] = {{0, {0x6f4ce4af, 0x15d93fd1, 0x9d38d0ba, 0x67403878}},
                {1, {0xf8cc4d26, 0xc4b4161a, 0xa9596177, 0xc233c469}},
                {8, {0xe9aee1c3, 0x719f447e, 0x4427e96f, 0x813cdd11}}};
  for (const auto& b : blocks) {
    const pi0::Philox::ctr_type words = pi0::philox_block({{b.block, 0, 11, 257}}, key);
    EXPECT_EQ((std::array<uint32_t, 4>{words[0], words[1], words[2], words[3]}), b.words)
        << "block " << b.block;
  }
  WorkDir dir;
  std::ifstream table(std::string(PI0GEN_SOURCE_DIR) + "/examples/tables/NIC.dat");
  std::ostringstream text;
  text << table.rdbuf();
  dir.write("NIC.dat", text.str());
  dir.write("in.dat", run_card("1", "1", "1", "1.05", "0.9", "0.01"));
  dir.create_result_files();
  const RunResult result = dir.run(with_arguments({"--seed", "1", "--job", "1103806595083"}));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(
      event_records(dir.read("events.dat")),
      std::vector<std::string>{"  -9.614913       93.93577       5152.036       5154.669    \r\n"});
}

struct Part {
  int64_t first;
  int64_t count;
};

// The records of events [first, first + count) of the job, from a run of
// just those events.
std::vector<std::string> run_part(const WorkDir& dir, const Part& part, bool one_thread) {
  dir.create_result_files();
  RunOptions options =
      with_arguments({"--seed", "99", "--job", "5", "--events",
                      std::to_string(part.first) + ":" + std::to_string(part.count), "--threads",
                      one_thread ? "1" : "3"});
  const RunResult result = dir.run(options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  return event_records(dir.read("events.dat"));
}

// The events of a job do not depend on how it is cut: parts at random places
// (of one event too) give exactly the records of one run of the whole job,
// on one thread and on several, and those are the reference's. Each part's X
// table counts its own events and stands for the same SIGMA.
TEST(CounterRuns, PartsCutAnywhereMakeTheWholeJob) {
  WorkDir dir;
  write_tables(dir, 1, 1);
  const int64_t job_events = 20000;
  dir.write("in.dat", run_card(std::to_string(job_events), "1", "1", "2.0", "0.9", "0.01"));
  const std::vector<std::string> whole = run_part(dir, {0, job_events}, false);
  ASSERT_EQ(whole.size(), static_cast<size_t>(job_events));
  ReferenceCard card;
  card.XMIN = 0.9;
  card.TETA_C = 2.05;
  card.cell = [](int j) { return fixture_cell(1, 1, 21, j); };
  ReferenceSource source;
  source.counter = true;
  source.seed = 99;
  source.job = 5;
  std::string joined_whole;
  for (const std::string& record : whole) joined_whole += record;
  EXPECT_TRUE(joined_whole == reference_event_records(card, source, 0, job_events));
  const std::string sigma_record =
      dir.read("d2sdtetadx.dat").substr(dir.read("d2sdtetadx.dat").find(" DIFFERENTIAL CS"), 60);

  std::mt19937 choose(20261213);
  std::vector<int64_t> cuts{0, job_events, 1, 4097, 4098};
  for (int i = 0; i < 5; ++i)
    cuts.push_back(std::uniform_int_distribution<int64_t>(1, 19999)(choose));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string> joined;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const Part part{cuts[i], cuts[i + 1] - cuts[i]};
    SCOPED_TRACE(std::to_string(part.first) + ":" + std::to_string(part.count));
    const std::vector<std::string> records = run_part(dir, part, i % 2 == 1);
    EXPECT_EQ(records.size(), static_cast<size_t>(part.count));
    joined.insert(joined.end(), records.begin(), records.end());
    EXPECT_NE(dir.read("d2sdtetadx.dat").find(sigma_record), std::string::npos);
  }
  EXPECT_TRUE(joined == whole);
}

// Any number of threads, and the processors this process may use without
// the option: the same bytes in every result file.
TEST(CounterRuns, TheSameFilesOnAnyNumberOfThreads) {
  WorkDir dir;
  write_tables(dir, 2, 1);
  dir.write("in.dat", run_card("30000", "2", "1", "1.2", "0.05", "0.05"));
  const std::vector<std::vector<std::string>> thread_choices{
      {"--threads", "1"}, {"--threads", "2"}, {"--threads", "7"}, {}};
  std::vector<std::array<std::string, 3>> files;
  for (const std::vector<std::string>& threads : thread_choices) {
    dir.create_result_files();
    std::vector<std::string> arguments{"--seed", "12"};
    arguments.insert(arguments.end(), threads.begin(), threads.end());
    const RunResult result = dir.run(with_arguments(arguments));
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    files.push_back({dir.read("events.dat"), dir.read("d2sdtetadx.dat"), dir.read("dsdteta.dat")});
  }
  for (size_t i = 1; i < files.size(); ++i) EXPECT_TRUE(files[i] == files[0]) << i;
}

// Another seed, or another job under the same seed: no event in common.
TEST(CounterRuns, OtherSeedsAndJobsShareNoEvent) {
  WorkDir dir;
  write_tables(dir, 1, 1);
  dir.write("in.dat", run_card("5000", "1", "1", "2.0", "0.9", "0.01"));
  std::vector<std::vector<std::string>> runs;
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--seed", "1"}, {"--seed", "2"}, {"--seed", "1", "--job", "1"}}) {
    dir.create_result_files();
    ASSERT_EQ(dir.run(with_arguments(arguments)).exit_status, 0);
    std::vector<std::string> records = event_records(dir.read("events.dat"));
    std::sort(records.begin(), records.end());
    runs.push_back(records);
  }
  for (size_t a = 0; a < runs.size(); ++a) {
    for (size_t b = a + 1; b < runs.size(); ++b) {
      std::vector<std::string> common;
      std::set_intersection(runs[a].begin(), runs[a].end(), runs[b].begin(), runs[b].end(),
                            std::back_inserter(common));
      EXPECT_TRUE(common.empty()) << a << " and " << b << " share " << common.size();
    }
  }
}

}  // namespace
}  // namespace pi0test
