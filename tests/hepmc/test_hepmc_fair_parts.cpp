// A sample in fair parts (pi0hepmc --parts N): together the parts hold the
// events of the one file, each part holds every bin in proportion with its
// pions spread alike, each event with its weight in the one file and each
// part standing for the cross-section through the sum of its weights, and the bytes of a part
// depend neither on the number of workers nor on whether it is written alone.
// Each part takes a block of each job's events, so the parts read the events
// about once in all, whatever the number of workers: counted by the bytes
// the processes read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/hepmc/export_testing.h"

namespace pi0test {
namespace {

namespace fs = std::filesystem;

// The chi-square quantile exceeded with probability 0.001 (Wilson and
// Hilferty's approximation).
double chi_square_limit(int dof) {
  const double z = 3.0902;
  const double k = dof;
  const double a = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

struct Exported {
  double px, py, pz, e;
  double weight;
  int process;
  double cross_section;
  long accepted;  // events the cross-section counts (HepMC3 only)
};

// An angle bin of the combined sample, as the tests know it independently
// of the exporter: from the header of one of its runs.
struct Bin {
  int process;
  RunHeader header;
  std::vector<std::string> jobs;  // its job directories, in the order of their events
};

// Both processes on carbon, each a scan of its own: incoherent production
// in three bins (the middle one in two parts of one job), coherent
// production (0.5 degree bins) in two. 3900 events.
class HepmcFairParts : public ::testing::Test {
 protected:
  static constexpr int kEvents = 3900;

  static void SetUpTestSuite() {
    root_ = new WorkDir;
    ScanBuilder incoherent(root_->file_path("incoherent"), 1, 1, "0.9", "0.01", 5);
    incoherent.add_counter_job("theta-0.55", "0.55", 6, 1200, 0, 1200);
    incoherent.add_counter_job("theta-1.05-part-1-of-2", "1.05", 11, 900, 0, 450);
    incoherent.add_counter_job("theta-1.05-part-2-of-2", "1.05", 11, 900, 450, 450);
    incoherent.add_counter_job("theta-2.05", "2.05", 21, 600, 0, 600);
    incoherent.write_manifest();
    ScanBuilder coherent(root_->file_path("coherent"), 2, 1, "0.9", "0.01", 5);
    coherent.add_counter_job("theta-1.25", "1.25", 3, 700, 0, 700);
    coherent.add_counter_job("theta-2.75", "2.75", 6, 500, 0, 500);
    coherent.write_manifest();
    scans_ = new std::vector<std::string>{incoherent.root(), coherent.root()};
    // In the order of process, then angle: the order the cross-sections add.
    auto bin = [](int process, const ScanBuilder& scan, std::vector<std::string> names) {
      std::vector<std::string> jobs;
      for (const std::string& name : names) jobs.push_back(scan.job_dir(name));
      return Bin{process, run_header(jobs.front()), jobs};
    };
    bins_ = new std::vector<Bin>{
        bin(1, incoherent, {"theta-0.55"}),
        bin(1, incoherent, {"theta-1.05-part-1-of-2", "theta-1.05-part-2-of-2"}),
        bin(1, incoherent, {"theta-2.05"}),
        bin(2, coherent, {"theta-1.25"}),
        bin(2, coherent, {"theta-2.75"}),
    };
  }
  static void TearDownTestSuite() {
    delete root_;
    delete scans_;
    delete bins_;
  }

  // Runs pi0hepmc on both scans with `options`, writing to `output`.
  static void export_to(const std::string& output, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--quiet", "-o", output});
    arguments.insert(arguments.end(), scans_->begin(), scans_->end());
    Outcome exported = pi0hepmc(arguments);
    ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
    EXPECT_EQ(exported.standard_error, "");
  }

  // Every event of a file by its number.
  static std::map<int, Exported> read_events(Format format, const std::string& path,
                                             std::shared_ptr<HepMC3::GenRunInfo>* info = nullptr) {
    std::map<int, Exported> events;
    auto read_info = read_back(format, path, [&](const HepMC3::GenEvent& e) {
      const HepMC3::FourVector& p = pion_of(e);
      auto process = e.attribute<HepMC3::IntAttribute>("signal_process_id");
      auto cross_section = e.cross_section();
      Exported event{p.px(),
                     p.py(),
                     p.pz(),
                     p.e(),
                     e.weights().front(),
                     process ? process->value() : -1,
                     cross_section ? cross_section->xsec() : -1.0,
                     cross_section ? cross_section->get_accepted_events() : -1};
      EXPECT_TRUE(events.emplace(e.event_number(), event).second) << e.event_number();
    });
    if (info) *info = read_info;
    return events;
  }

  // The bin of an event: its process, and the nearest centre of that
  // process's bins.
  static size_t bin_of(const Exported& event) {
    const double theta = polar_degrees(event.px, event.py, event.pz);
    size_t nearest = bins_->size();
    for (size_t k = 0; k < bins_->size(); ++k) {
      const Bin& bin = (*bins_)[k];
      if (bin.process != event.process) continue;
      if (nearest == bins_->size() ||
          std::fabs(theta - bin.header.teta_c) < std::fabs(theta - (*bins_)[nearest].header.teta_c))
        nearest = k;
    }
    return nearest;
  }

  static double total_sigma_pb() {
    double sigma = 0;
    for (const Bin& bin : *bins_) sigma += bin_sigma_pb(bin.header);
    return sigma;
  }

  // The weight of an event of bin k in a file of `events` events, `in_bin`
  // of them of bin k: the rule of a whole sample applied to that file.
  static double expected_weight(size_t k, int64_t in_bin, int64_t events) {
    return (bin_sigma_pb((*bins_)[k].header) * static_cast<double>(events)) /
           (total_sigma_pb() * static_cast<double>(in_bin));
  }

  // Checks that every event of `events` weighs what the rule gives for its
  // bin in this file.
  static void expect_weights_of_the_file(const std::map<int, Exported>& events) {
    std::vector<int64_t> in_bin(bins_->size(), 0);
    for (const auto& [number, event] : events) {
      const size_t k = bin_of(event);
      ASSERT_LT(k, bins_->size()) << "event " << number;
      ++in_bin[k];
    }
    const auto n = static_cast<int64_t>(events.size());
    double weight_sum = 0;
    for (const auto& [number, event] : events) {
      const size_t k = bin_of(event);
      ASSERT_GT(in_bin[k], 0);
      EXPECT_EQ(event.weight, expected_weight(k, in_bin[k], n)) << "event " << number;
      weight_sum += event.weight;
    }
    // Alone, the file stands for the whole cross-section.
    EXPECT_NEAR(total_sigma_pb() * weight_sum / static_cast<double>(n), total_sigma_pb(),
                1e-12 * total_sigma_pb());
  }

  static WorkDir* root_;
  static std::vector<std::string>* scans_;
  static std::vector<Bin>* bins_;
};
WorkDir* HepmcFairParts::root_ = nullptr;
std::vector<std::string>* HepmcFairParts::scans_ = nullptr;
std::vector<Bin>* HepmcFairParts::bins_ = nullptr;

// ---------------------------------------------------------------------------
// The parts together are the one file, read back through either reader.

class HepmcFairPartsReadBack : public HepmcFairParts,
                               public ::testing::WithParamInterface<Format> {};

TEST_P(HepmcFairPartsReadBack, TogetherTheEventsOfTheOneFile) {
  const Format format = GetParam();
  const std::vector<std::string> options =
      format == Format::kHepMC2 ? std::vector<std::string>{"--hepmc2"} : std::vector<std::string>{};
  WorkDir out;
  export_to(out.file_path("whole.hepmc"), options);
  std::vector<std::string> part_options = options;
  part_options.insert(part_options.end(), {"--parts", "3"});
  export_to(out.file_path("sample.hepmc"), part_options);
  EXPECT_EQ(fs::exists(out.file_path("sample.hepmc")), false);

  const std::map<int, Exported> whole = read_events(format, out.file_path("whole.hepmc"));
  ASSERT_EQ(whole.size(), static_cast<size_t>(kEvents));
  expect_weights_of_the_file(whole);

  const double sigma = total_sigma_pb();
  std::map<int, int> times_seen;
  std::vector<Exported> in_parts;
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    std::shared_ptr<HepMC3::GenRunInfo> info;
    const std::map<int, Exported> part =
        read_events(format, out.file_path("sample." + std::to_string(k) + ".hepmc"), &info);
    // 3900 places dealt round into three: 1300 each, place m (from 1) in
    // part (m - 1) mod 3 + 1, holding an event of the bin, process and
    // weight of event m of the one file.
    EXPECT_EQ(part.size(), 1300u);
    for (const auto& [number, event] : part) {
      EXPECT_EQ((number - 1) % 3 + 1, k) << number;
      ++times_seen[number];
      in_parts.push_back(event);
      auto same = whole.find(number);
      ASSERT_NE(same, whole.end()) << number;
      EXPECT_EQ(bin_of(event), bin_of(same->second)) << number;
      EXPECT_EQ(event.weight, same->second.weight) << number;
      EXPECT_EQ(event.process, same->second.process) << number;
      EXPECT_EQ(event.cross_section, sigma) << number;
      if (format == Format::kHepMC3) {
        EXPECT_EQ(event.accepted, 1300) << number;
      }
    }
    double part_weights = 0;
    for (const auto& [number, event] : part) part_weights += event.weight;
    if (format == Format::kHepMC3) {
      ASSERT_TRUE(info != nullptr);
      // What a part stands for is normalised by the sum of its weights,
      // which its run information carries.
      EXPECT_NEAR(attribute_number(*info, "sum_of_weights"), part_weights, 1e-12 * part_weights);
      EXPECT_EQ(info->attribute_as_string("part"), std::to_string(k));
      EXPECT_EQ(info->attribute_as_string("parts"), "3");
      EXPECT_EQ(info->attribute_as_string("seed"), "1");
      EXPECT_EQ(info->attribute_as_string("NEVENT"), "1300");
      EXPECT_EQ(info->attribute_as_string("sample_NEVENT"), "3900");
      EXPECT_EQ(attribute_number(*info, "cross_section_pb"), sigma);
    }
  }
  // Every place of the one file in exactly one part.
  EXPECT_EQ(times_seen.size(), whole.size());
  for (const auto& [number, seen] : times_seen) EXPECT_EQ(seen, 1) << number;
  // And every event of the one file, its momentum and weight to the last
  // bit, in exactly one part.
  auto key = [](const Exported& e) {
    return std::make_tuple(e.process, e.e, e.px, e.py, e.pz, e.weight);
  };
  std::vector<std::tuple<int, double, double, double, double, double>> from_parts;
  std::vector<std::tuple<int, double, double, double, double, double>> from_whole;
  for (const Exported& event : in_parts) from_parts.push_back(key(event));
  for (const auto& [number, event] : whole) from_whole.push_back(key(event));
  std::sort(from_parts.begin(), from_parts.end());
  std::sort(from_whole.begin(), from_whole.end());
  EXPECT_TRUE(from_parts == from_whole);
}

INSTANTIATE_TEST_SUITE_P(Readers, HepmcFairPartsReadBack,
                         ::testing::Values(Format::kHepMC3, Format::kHepMC2),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(info.param == Format::kHepMC3 ? "HepMC3" : "HepMC2");
                         });

// ---------------------------------------------------------------------------
// Each part holds every bin's share, its pions spread alike: the counts of
// the cells (bin, lower or upper half of its angles) of a part of n events
// out of N against the whole's share, chi-square with cells - 1 degrees of
// freedom, at the default seed and at another.

class HepmcFairPartsShares : public HepmcFairParts,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(HepmcFairPartsShares, EachPartHoldsEveryBinsShare) {
  WorkDir out;
  export_to(out.file_path("shares.hepmc"), {"--parts", "4", "--seed", GetParam()});
  const std::vector<int64_t> bin_events{1200, 900, 600, 700, 500};
  const int cells = static_cast<int>(2 * bin_events.size());
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    const std::map<int, Exported> part =
        read_events(Format::kHepMC3, out.file_path("shares." + std::to_string(k) + ".hepmc"));
    ASSERT_EQ(part.size(), static_cast<size_t>(kEvents / 4));
    std::vector<int> counts(static_cast<size_t>(cells), 0);
    for (const auto& [number, event] : part) {
      const size_t bin = bin_of(event);
      ASSERT_LT(bin, bins_->size());
      const double theta = polar_degrees(event.px, event.py, event.pz);
      const size_t half = theta < (*bins_)[bin].header.teta_c ? 0 : 1;
      ++counts[2 * bin + half];
    }
    double chi_square = 0;
    for (size_t cell = 0; cell < counts.size(); ++cell) {
      const double expected = static_cast<double>(bin_events[cell / 2]) *
                              static_cast<double>(part.size()) / kEvents / 2.0;
      const double d = counts[cell] - expected;
      chi_square += d * d / expected;
    }
    EXPECT_LT(chi_square, chi_square_limit(cells - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HepmcFairPartsShares, ::testing::Values("1", "977"));

// ---------------------------------------------------------------------------
// The bytes of a part: the same with one worker, with two, and alone.

struct BytesCase {
  const char* id;
  std::vector<std::string> options;
};

class HepmcFairPartsBytes : public HepmcFairParts,
                            public ::testing::WithParamInterface<BytesCase> {};

TEST_P(HepmcFairPartsBytes, SameWhateverTheWorkers) {
  const BytesCase& c = GetParam();
  WorkDir out;
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"--parts", "3"});
  std::vector<std::string> one = options;
  one.insert(one.end(), {"--workers", "1"});
  export_to(out.file_path("one.hepmc"), one);
  std::vector<std::string> two = options;
  two.insert(two.end(), {"--workers", "2"});
  export_to(out.file_path("two.hepmc"), two);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    const std::string part = std::to_string(k);
    std::vector<std::string> alone = options;
    alone.insert(alone.end(), {"--part", part});
    export_to(out.file_path("alone.hepmc"), alone);
    const std::string bytes = read_file(out.file_path("one." + part + ".hepmc"));
    EXPECT_GT(bytes.size(), 100000u);
    EXPECT_TRUE(bytes == read_file(out.file_path("two." + part + ".hepmc")));
    EXPECT_TRUE(bytes == read_file(out.file_path("alone." + part + ".hepmc")));
    fs::remove(out.file_path("alone." + part + ".hepmc"));
  }
  // --part K writes part K and nothing else.
  for (const auto& entry : fs::directory_iterator(out.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("alone", 0), std::string::npos)
        << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HepmcFairPartsBytes,
    ::testing::Values(BytesCase{"MixedAndSpread", {}}, BytesCase{"RunOrder", {"--run-order"}},
                      BytesCase{"BinCentresHepMC2", {"--bin-centres", "--hepmc2"}}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------
// Each part takes of each job a block of its events, after the blocks of the
// parts before it: so a part reads one range of each run's records. An
// event is found in its job by its energy (never changed by the export) and
// its azimuth (kept when the polar angle is spread).

TEST_F(HepmcFairParts, EachPartTakesABlockOfEachJob) {
  WorkDir out;
  export_to(out.file_path("blocks.hepmc"), {"--parts", "3"});
  // By energy, then the azimuth: the turned momentum is rounded to single
  // precision, which keeps the azimuth to a few 10^-7 rad.
  std::vector<std::multimap<float, std::pair<double, int64_t>>> index(bins_->size());
  for (size_t k = 0; k < bins_->size(); ++k) {
    int64_t at = 0;
    for (const std::string& job : (*bins_)[k].jobs)
      for (const Record& record : event_records(read_file(job + "/events.dat")))
        index[k].emplace(record[3], std::make_pair(azimuth(record[0], record[1]), at++));
  }
  auto find = [&](size_t k, double e, double px, double py) -> std::optional<int64_t> {
    const auto [from, to] = index[k].equal_range(static_cast<float>(e));
    for (auto it = from; it != to; ++it)
      if (azimuth_distance(it->second.first, azimuth(px, py)) < 1e-5) return it->second.second;
    return std::nullopt;
  };
  std::vector<int64_t> next(bins_->size(), 0);  // of each bin's job, the next event
  for (int part = 1; part <= 3; ++part) {
    SCOPED_TRACE("part " + std::to_string(part));
    std::vector<std::vector<int64_t>> taken(bins_->size());
    for (const auto& [number, event] :
         read_events(Format::kHepMC3, out.file_path("blocks." + std::to_string(part) + ".hepmc"))) {
      const size_t k = bin_of(event);
      ASSERT_LT(k, bins_->size());
      const std::optional<int64_t> found = find(k, event.e, event.px, event.py);
      ASSERT_TRUE(found.has_value()) << "event " << number;
      taken[k].push_back(*found);
    }
    for (size_t k = 0; k < bins_->size(); ++k) {
      ASSERT_FALSE(taken[k].empty()) << "bin " << k;
      // In the order of the part, the job's events one after the other.
      for (size_t i = 0; i < taken[k].size(); ++i)
        EXPECT_EQ(taken[k][i], next[k] + static_cast<int64_t>(i)) << "bin " << k;
      next[k] += static_cast<int64_t>(taken[k].size());
    }
  }
  for (size_t k = 0; k < bins_->size(); ++k)
    EXPECT_EQ(next[k], static_cast<int64_t>(index[k].size())) << "bin " << k;
}

// The same scan with its middle bin run whole, as one job: each part holds
// the same events at the same numbers as with the bin cut into two parts of
// that job, since a part takes its block of the job's events, numbered as in
// the whole job, and their angles depend on that number.
TEST_F(HepmcFairParts, ABinCutIntoJobPartsGivesThePartsOfTheBinRunWhole) {
  WorkDir whole_scan;
  ScanBuilder incoherent(whole_scan.file_path("incoherent"), 1, 1, "0.9", "0.01", 5);
  incoherent.add_counter_job("theta-0.55", "0.55", 6, 1200, 0, 1200);
  incoherent.add_counter_job("theta-1.05", "1.05", 11, 900, 0, 900);
  incoherent.add_counter_job("theta-2.05", "2.05", 21, 600, 0, 600);
  incoherent.write_manifest();
  WorkDir out;
  std::vector<std::string> arguments = {
      "--quiet",         "--parts",     "3", "-o", out.file_path("whole.hepmc"),
      incoherent.root(), scans_->back()};
  Outcome exported = pi0hepmc(arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
  export_to(out.file_path("cut.hepmc"), {"--parts", "3"});
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    const std::string part = std::to_string(k);
    const std::map<int, Exported> whole =
        read_events(Format::kHepMC3, out.file_path("whole." + part + ".hepmc"));
    const std::map<int, Exported> cut =
        read_events(Format::kHepMC3, out.file_path("cut." + part + ".hepmc"));
    ASSERT_EQ(whole.size(), 1300u);
    ASSERT_EQ(cut.size(), whole.size());
    for (const auto& [number, event] : whole) {
      const auto same = cut.find(number);
      ASSERT_NE(same, cut.end()) << number;
      EXPECT_EQ(same->second.px, event.px) << number;
      EXPECT_EQ(same->second.py, event.py) << number;
      EXPECT_EQ(same->second.pz, event.pz) << number;
      EXPECT_EQ(same->second.e, event.e) << number;
      EXPECT_EQ(same->second.weight, event.weight) << number;
      EXPECT_EQ(same->second.process, event.process) << number;
    }
  }
}

// ---------------------------------------------------------------------------
// The bytes the export reads, as the system counts them (rchar of
// /proc/self/io, to which a child's count is added when it is reaped): N
// tasks of one part each read the events about once in all, and the parts
// written by any number of workers read what the one file reads.

// rchar of this process and its reaped children; nullopt where the system
// does not count it.
std::optional<uint64_t> bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return std::nullopt;
}

class HepmcFairPartsReading : public HepmcFairParts {
 protected:
  // The bytes pi0hepmc reads to export the sample with `options`.
  static uint64_t read_by(const std::string& output, const std::vector<std::string>& options) {
    const std::optional<uint64_t> before = bytes_read();
    export_to(output, options);
    const std::optional<uint64_t> after = bytes_read();
    EXPECT_TRUE(before && after && *after > *before);
    return before && after ? *after - *before : 0;
  }
  // The bytes of the runs' event files.
  static uint64_t event_bytes() {
    uint64_t bytes = 0;
    for (const Bin& bin : *bins_)
      for (const std::string& job : bin.jobs) bytes += fs::file_size(job + "/events.dat");
    return bytes;
  }
  void SetUp() override {
    if (!bytes_read()) GTEST_SKIP() << "this system does not count the bytes a process reads";
  }
};

// One task reads its share of the events and what every task reads (the
// manifests, the tables, each run's header and first records): the
// latter is what a task of one part of one reads beyond the events.
TEST_F(HepmcFairPartsReading, PartTasksReadTheEventsOnceInAll) {
  WorkDir out;
  const uint64_t events = event_bytes();
  const uint64_t one_task = read_by(out.file_path("one.hepmc"), {"--parts", "1", "--part", "1"});
  ASSERT_GT(one_task, events);
  const uint64_t beside_events = one_task - events;
  constexpr int kTasks = 4;
  uint64_t tasks = 0;
  for (int k = 1; k <= kTasks; ++k)
    tasks += read_by(out.file_path("four.hepmc"),
                     {"--parts", std::to_string(kTasks), "--part", std::to_string(k)});
  const uint64_t events_read = tasks - kTasks * beside_events;
  // Reading every record in every task would make this four times the events.
  EXPECT_NEAR(static_cast<double>(events_read), static_cast<double>(events),
              0.05 * static_cast<double>(events))
      << tasks << " bytes read by " << kTasks << " tasks, " << beside_events
      << " of them each beside the events, " << events << " bytes of events";
}

// The export of every part checks every run whole, as that of the one file
// does, and then reads each event once: the one file's bytes, and each
// part's file header once more, whatever the number of workers.
TEST_F(HepmcFairPartsReading, PartsReadWhatTheOneFileReadsWhateverTheWorkers) {
  WorkDir out;
  const uint64_t events = event_bytes();
  const uint64_t one_file = read_by(out.file_path("one.hepmc"), {});
  // Three passes over the events: the checksums, the check, the export.
  EXPECT_GE(one_file, 3 * events);
  constexpr uint64_t kParts = 4;
  constexpr uint64_t kJobs = 6;
  constexpr uint64_t kHeaderBytes = 8 * 82;  // at most, of events.dat
  for (const char* workers : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    const uint64_t parts =
        read_by(out.file_path("parts.hepmc"), {"--parts", "4", "--workers", workers});
    EXPECT_GE(parts, one_file);
    EXPECT_LE(parts, one_file + kParts * kJobs * kHeaderBytes + events / 20);
  }
}

// Ten parts are named with two digits; the names come from the last dot of
// the file's name.
TEST_F(HepmcFairParts, NamesWithAsManyDigitsAsParts) {
  WorkDir out;
  export_to(out.file_path("run.v2.hepmc3"), {"--parts", "10", "--part", "7"});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"run.v2.07.hepmc3"});
}

// ---------------------------------------------------------------------------
// A part that cannot be written: one line, exit status 1, and no file left,
// neither a part nor a temporary one.

TEST_F(HepmcFairParts, AFailedPartLeavesNoFile) {
  WorkDir out;
  ProcessOptions options;
  options.file_size_limit = 200000;
  options.ignored_signals = {SIGXFSZ};
  const std::string output = out.file_path("sample.hepmc");
  options.arguments = {"--quiet", "--parts", "2", "--workers", "2", "-o", output};
  options.arguments.insert(options.arguments.end(), scans_->begin(), scans_->end());
  Outcome exported = run(PI0HEPMC_PATH, options);
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_TRUE(std::regex_match(exported.standard_error,
                               std::regex("pi0hepmc: " + out.path() +
                                          "/sample\\.[12]\\.hepmc: cannot be written \\(File "
                                          "too large\\)\n")))
      << exported.standard_error;
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A part that cannot get its name once all are written (its name taken by a
// directory meanwhile) puts back the file that held the first part's name
// before the export: nothing there before is deleted or replaced. The second
// part is a named pipe that this test drains only once the third part's
// temporary file exists and its name is a directory.
TEST_F(HepmcFairParts, AFailedPartKeepsTheFilesThereBefore) {
  WorkDir out;
  const std::string first = out.file_path("sample.1.hepmc");
  write_file(first, "written before the export\n");
  const std::string fifo = out.file_path("sample.2.hepmc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> arguments = {
      "--quiet", "--parts", "3", "--workers", "2", "-o", out.file_path("sample.hepmc")};
  arguments.insert(arguments.end(), scans_->begin(), scans_->end());
  Child started = start_program(PI0HEPMC_PATH, arguments, "/dev/null");
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  bool third = false;
  while (!third && !started.has_ended()) {
    for (const auto& entry : fs::directory_iterator(out.path()))
      third = third || entry.path().filename().string().rfind(".sample.3.hepmc.", 0) == 0;
    if (!third) usleep(1000);
  }
  ASSERT_TRUE(third);
  ASSERT_TRUE(fs::create_directory(out.file_path("sample.3.hepmc")));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) usleep(1000);
  }
  close(fd);
  Outcome ended = started.wait();
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_EQ(ended.standard_error, "pi0hepmc: " + out.file_path("sample.3.hepmc") +
                                      ": cannot be given its name (Is a directory)\n");
  EXPECT_EQ(read_file(first), "written before the export\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sample.1.hepmc", "sample.2.hepmc", "sample.3.hepmc"}));
}

// SIGTERM while parts are written removes every part's temporary file.
// The first part is a named pipe that this test opens and never reads: its worker
// waits there for ever, and the temporary files of parts 2 and 3 exist
// from the start, whatever the other worker has done with them.
TEST_F(HepmcFairParts, TerminationSignalRemovesEveryTemporaryFile) {
  WorkDir out;
  const std::string fifo = out.file_path("sample.1.hepmc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> arguments = {
      "--quiet", "--parts", "3", "--workers", "2", "-o", out.file_path("sample.hepmc")};
  arguments.insert(arguments.end(), scans_->begin(), scans_->end());
  Child started = start_program(PI0HEPMC_PATH, arguments, "/dev/null");
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int temporaries = 0;
  while (temporaries < 2 && !started.has_ended()) {
    temporaries = 0;
    for (const auto& entry : fs::directory_iterator(out.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".sample.2.hepmc.", 0) == 0 || name.rfind(".sample.3.hepmc.", 0) == 0)
        ++temporaries;
    }
    if (temporaries < 2) usleep(1000);
  }
  EXPECT_EQ(temporaries, 2);
  kill(started.pid(), SIGTERM);
  Outcome stopped = started.wait();
  close(fd);
  EXPECT_EQ(stopped.signal, SIGTERM) << stopped.standard_error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sample.1.hepmc"});
}

TEST_F(HepmcFairParts, MorePartsThanEventsRefused) {
  WorkDir out;
  const std::string output = out.file_path("sample.hepmc");
  std::vector<std::string> arguments = {"--quiet", "--parts", "3901", "-o", output};
  arguments.insert(arguments.end(), scans_->begin(), scans_->end());
  Outcome exported = pi0hepmc(arguments);
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_EQ(exported.standard_error,
            "pi0hepmc: " + output +
                ": cannot hold 3901 parts of a sample of 3900 events: give at most as many parts "
                "as events\n");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// ---------------------------------------------------------------------------
// Usage errors: exit status 2, one line and the usage, nothing written.

struct UsageCase {
  const char* id;
  std::vector<std::string> arguments;  // before -o and the directory
  bool with_output;
  const char* problem;
};

class HepmcPartsUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(HepmcPartsUsage, ExitsTwo) {
  const UsageCase& c = GetParam();
  WorkDir out;
  std::vector<std::string> arguments = c.arguments;
  if (c.with_output) arguments.insert(arguments.end(), {"-o", out.file_path("s.hepmc")});
  arguments.push_back(golden_dir("omega-carbon"));
  Outcome exported = pi0hepmc(arguments);
  EXPECT_EQ(exported.exit_status, 2);
  EXPECT_EQ(exported.standard_error,
            std::string("pi0hepmc: ") + c.problem +
                "\nusage: pi0hepmc [--hepmc2] [-o FILE] [--parts N [--part K]] [--workers W] "
                "[--seed S]\n                [--run-order] [--bin-centres] [--quiet] DIR...\n");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HepmcPartsUsage,
    ::testing::Values(UsageCase{"PartWithoutParts", {"--part", "1"}, true, "--part needs --parts"},
                      UsageCase{"PartBeyondParts",
                                {"--parts", "2", "--part", "3"},
                                true,
                                "--part 3 is not one of the 2 parts of --parts"},
                      UsageCase{"NoParts",
                                {"--parts", "0"},
                                true,
                                "--parts needs a whole number from 1 to 10000, not '0'"},
                      UsageCase{"PartZero",
                                {"--parts", "2", "--part=0"},
                                true,
                                "--part needs a whole number from 1 to 10000, not '0'"},
                      UsageCase{"NoWorkers",
                                {"--parts", "2", "--workers", "0"},
                                true,
                                "--workers needs a whole number from 1 to 1024, not '0'"},
                      UsageCase{"WorkersNotANumber",
                                {"--workers=two"},
                                true,
                                "--workers needs a whole number from 1 to 1024, not 'two'"},
                      UsageCase{"TooManyParts",
                                {"--parts", "10001"},
                                true,
                                "--parts needs a whole number from 1 to 10000, not '10001'"},
                      UsageCase{
                          "PartsTwice", {"--parts", "2", "--parts=3"}, true, "--parts given twice"},
                      UsageCase{"PartsToStandardOutput",
                                {"--parts", "2"},
                                false,
                                "--parts needs -o FILE, the name its parts' names are made from"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace pi0test
