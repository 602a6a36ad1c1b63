// The sample a detector simulation takes as it is: the runs of a scan mixed
// (any slice a fair sample of every bin), each pi0 spread across its angle
// bin with its energy, momentum and azimuth kept, and both processes of one
// target in one sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/hepmc/export_testing.h"

namespace pi0test {
namespace {

// The quantile of the chi-square distribution with `dof` degrees of freedom
// that is exceeded with probability 0.001 (Wilson and Hilferty's
// approximation, good to a few per cent from 5 degrees of freedom on).
double chi_square_limit(int dof) {
  const double z = 3.0902;  // the normal quantile of 0.999
  const double k = dof;
  const double a = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

// One event of the export as read back.
struct Exported {
  int number;
  double px, py, pz, e;
  double weight;
  int process;
};

// A carbon scan of incoherent production: 10 bins of 0.1 degrees (0.05 to
// 0.95), events in proportion to each bin's cross-section as a shared total
// gives them (the fixture's falls as 1/slot), each bin its own job key
// under seed 11.
class HepmcMixedScan : public ::testing::Test {
 protected:
  static constexpr int kBins = 10;
  static constexpr int kTotal = 20000;

  static void SetUpTestSuite() {
    double harmonic = 0;
    for (int s = 1; s <= kBins; ++s) harmonic += 1.0 / s;
    int given = 0;
    for (int s = 1; s <= kBins; ++s) {
      const int n = s == kBins ? kTotal - given
                               : static_cast<int>(std::lround(kTotal * (1.0 / s) / harmonic));
      given += n;
      const std::string angle = "0." + std::to_string(s - 1) + "5";
      runs_->push_back(pi0gen_run(1, 1, run_card(std::to_string(n), "1", "1", angle, "0.9", "0.01"),
                                  0, {"--seed", "11", "--job", std::to_string(job_key(1, 1, s))}));
      events_->push_back(n);
      records_->push_back(event_records(runs_->back()->read("events.dat")));
    }
  }
  static void TearDownTestSuite() {
    runs_->clear();
    events_->clear();
    records_->clear();
  }

  static std::vector<std::string> directories() {
    std::vector<std::string> list;
    for (const auto& run : *runs_) list.push_back(run->path());
    return list;
  }

  // Exports the scan with `options` and reads every event back.
  static std::vector<Exported> export_scan(const std::vector<std::string>& options,
                                           std::shared_ptr<HepMC3::GenRunInfo>* info = nullptr) {
    WorkDir out;
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--quiet", "-o", out.file_path("scan.hepmc")});
    for (const std::string& dir : directories()) arguments.push_back(dir);
    Outcome exported = pi0hepmc(arguments);
    EXPECT_EQ(exported.exit_status, 0) << exported.standard_error;
    std::vector<Exported> events;
    auto read_info = read_back(Format::kHepMC3, out.file_path("scan.hepmc"), [&](const auto& e) {
      const auto& p = pion_of(e);
      auto process = e.template attribute<HepMC3::IntAttribute>("signal_process_id");
      events.push_back({e.event_number(), p.px(), p.py(), p.pz(), p.e(), e.weights().front(),
                        process ? process->value() : -1});
    });
    if (info) *info = read_info;
    return events;
  }

  // The bin (from 0) of an event by its polar angle: the bins are
  // 0.1 degrees wide from 0.
  static int bin_of(const Exported& event) {
    return static_cast<int>(polar_degrees(event.px, event.py, event.pz) / 0.1);
  }

  static std::vector<std::unique_ptr<WorkDir>>* runs_;
  static std::vector<int>* events_;
  static std::vector<std::vector<Record>>* records_;
};
std::vector<std::unique_ptr<WorkDir>>* HepmcMixedScan::runs_ =
    new std::vector<std::unique_ptr<WorkDir>>;
std::vector<int>* HepmcMixedScan::events_ = new std::vector<int>;
std::vector<std::vector<Record>>* HepmcMixedScan::records_ = new std::vector<std::vector<Record>>;

// The first 10 % of the file, a slice from its middle and its last 10 %
// hold each bin's share of the events: the counts of a slice of M events
// out of N follow the hypergeometric law, whose chi-square (with the
// finite-population factor (N - 1) / (N - M)) has kBins - 1 degrees of
// freedom.
TEST_F(HepmcMixedScan, EverySliceHoldsEachBinsShare) {
  const std::vector<Exported> events = export_scan({});
  ASSERT_EQ(events.size(), static_cast<size_t>(kTotal));
  const int slice = kTotal / 10;
  for (int start : {0, kTotal / 2 - slice / 2, kTotal - slice}) {
    SCOPED_TRACE("slice from event " + std::to_string(start + 1));
    std::vector<int> counts(kBins, 0);
    for (int i = start; i < start + slice; ++i) {
      const int bin = bin_of(events[static_cast<size_t>(i)]);
      ASSERT_TRUE(bin >= 0 && bin < kBins) << bin;
      ++counts[static_cast<size_t>(bin)];
    }
    double chi_square = 0;
    for (int k = 0; k < kBins; ++k) {
      const double expected =
          slice * static_cast<double>((*events_)[static_cast<size_t>(k)]) / kTotal;
      const double d = counts[static_cast<size_t>(k)] - expected;
      chi_square += d * d / expected;
    }
    chi_square *= (kTotal - 1.0) / (kTotal - slice);
    EXPECT_LT(chi_square, chi_square_limit(kBins - 1));
    // Not the order of the runs: every bin is in every slice.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 0);
  }
}

// A number that 9 significant digits hold exactly, as a single-precision
// value written by the exporter is.
bool nine_digits(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8e", value);
  return std::strtod(text, nullptr) == value;
}

// Each run keeps its own order, and every pi0 keeps its energy, the
// magnitude of its momentum and its azimuth; its polar angle lies in its
// bin and is spread evenly across it.
TEST_F(HepmcMixedScan, SpreadAcrossTheBinKeepingEnergyMomentumAndAzimuth) {
  const std::vector<Exported> events = export_scan({});
  std::vector<size_t> next(kBins, 0);
  constexpr int kCells = 20;
  std::vector<int> cells(kCells, 0);
  std::string first_problem;
  for (const Exported& event : events) {
    const int bin = bin_of(event);
    ASSERT_TRUE(bin >= 0 && bin < kBins);
    const std::vector<Record>& records = (*records_)[static_cast<size_t>(bin)];
    ASSERT_LT(next[static_cast<size_t>(bin)], records.size());
    const Record& record = records[next[static_cast<size_t>(bin)]++];
    const double p = std::sqrt(double{record[0]} * record[0] + double{record[1]} * record[1] +
                               double{record[2]} * record[2]);
    const double p_out = std::sqrt(event.px * event.px + event.py * event.py + event.pz * event.pz);
    const double theta = polar_degrees(event.px, event.py, event.pz);
    const double low = bin * 0.1;
    if (first_problem.empty()) {
      // The turned components are rounded to single precision, as the
      // fields they come from: a relative 2^-24 each.
      if (!reads_as(event.e, record[3]))
        first_problem = "energy of event " + std::to_string(event.number);
      else if (std::fabs(p_out - p) > 2e-7 * p)
        first_problem = "momentum of event " + std::to_string(event.number);
      else if (azimuth_distance(azimuth(event.px, event.py), azimuth(record[0], record[1])) > 3e-7)
        first_problem = "azimuth of event " + std::to_string(event.number);
      else if (!nine_digits(event.px) || !nine_digits(event.py) || !nine_digits(event.pz))
        first_problem = "components of event " + std::to_string(event.number);
      else if (theta < low - 1e-6 || theta > low + 0.1 + 1e-6)
        first_problem = "polar angle of event " + std::to_string(event.number);
    }
    const double u = (theta - low) / 0.1;
    ++cells[static_cast<size_t>(std::clamp(static_cast<int>(u * kCells), 0, kCells - 1))];
  }
  EXPECT_EQ(first_problem, "");
  for (int k = 0; k < kBins; ++k)
    EXPECT_EQ(next[static_cast<size_t>(k)], (*records_)[static_cast<size_t>(k)].size()) << k;
  double chi_square = 0;
  const double expected = static_cast<double>(events.size()) / kCells;
  for (int count : cells) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi_square, chi_square_limit(kCells - 1));
}

// The same seed gives the same bytes; another seed another order and other
// angles; --bin-centres keeps the generated momenta bit for bit, mixed or
// not.
TEST_F(HepmcMixedScan, SeedOrderAndGeneratedMomenta) {
  const std::vector<Exported> first = export_scan({"--seed", "5"});
  const std::vector<Exported> again = export_scan({"--seed", "5"});
  const std::vector<Exported> other = export_scan({"--seed", "6"});
  auto same = [](const std::vector<Exported>& a, const std::vector<Exported>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].px != b[i].px || a[i].py != b[i].py || a[i].pz != b[i].pz) return false;
    return true;
  };
  EXPECT_TRUE(same(first, again));
  EXPECT_FALSE(same(first, other));

  std::shared_ptr<HepMC3::GenRunInfo> info;
  const std::vector<Exported> centred = export_scan({"--bin-centres", "--seed", "5"}, &info);
  ASSERT_TRUE(info != nullptr);
  EXPECT_EQ(info->attribute_as_string("order"), "mixed");
  EXPECT_EQ(info->attribute_as_string("seed"), "5");
  EXPECT_EQ(info->attribute_as_string("polar_angle"), "the centre of each angle bin, as generated");
  std::vector<size_t> next(kBins, 0);
  for (size_t i = 0; i < centred.size(); ++i) {
    const int bin = bin_of(centred[i]);
    const Record& record = (*records_)[static_cast<size_t>(bin)][next[static_cast<size_t>(bin)]++];
    ASSERT_TRUE(reads_as(centred[i].px, record[0]) && reads_as(centred[i].py, record[1]) &&
                reads_as(centred[i].pz, record[2]) && reads_as(centred[i].e, record[3]))
        << "event " << i + 1;
    // The same mixed order as with spreading.
    ASSERT_EQ(bin, bin_of(first[i])) << "event " << i + 1;
  }

  const std::vector<Exported> ordered = export_scan({"--run-order", "--bin-centres"}, &info);
  size_t i = 0;
  for (size_t k = 0; k < records_->size(); ++k)
    for (const Record& record : (*records_)[k]) {
      ASSERT_TRUE(reads_as(ordered[i].px, record[0]) && reads_as(ordered[i].e, record[3])) << i;
      ++i;
    }
  EXPECT_EQ(info->attribute_as_string("order"), "run after run");
  EXPECT_EQ(info->attribute_as_string("seed"), "");
}

// Both processes on carbon make one sample: the cross-section is the sum of
// the bins' (in the order of process, then angle), each event carries its
// process, and the run information lists both.
TEST(HepmcProcesses, IncoherentAndOmegaOnCarbonInOneSample) {
  struct Run {
    int iproc;
    const char* teta;
    int nevent;
    const char* stream;
  };
  const Run made[] = {{1, "1.0", 600, "1"},
                      {1, "0.4", 300, "2"},
                      {2, "1.3", 500, "3"},
                      {2, "0.2", 400, "4"},
                      {1, "2.0", 200, "5"}};
  std::vector<std::unique_ptr<WorkDir>> runs;
  std::vector<std::string> arguments{"--quiet"};
  WorkDir out;
  arguments.insert(arguments.end(), {"-o", out.file_path("both.hepmc")});
  // The bins' cross-sections by (IPROC, TETA_C), read from the headers.
  std::map<std::pair<int, double>, double> sigma;
  std::map<int, int> events_of_process;
  for (const Run& run : made) {
    runs.push_back(pi0gen_run(run.iproc, 1,
                              run_card(std::to_string(run.nevent), std::to_string(run.iproc), "1",
                                       run.teta, "0.9", "0.01"),
                              0, {"--stream", run.stream}));
    arguments.push_back(runs.back()->path());
    const RunHeader header = run_header(runs.back()->path());
    sigma[{run.iproc, header.teta_c}] = bin_sigma_pb(header);
    events_of_process[run.iproc] += run.nevent;
  }
  Outcome exported = pi0hepmc(arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
  double total = 0;
  std::map<int, double> sigma_of_process;
  for (const auto& [key, value] : sigma) {
    total += value;
    sigma_of_process[key.first] += value;
  }

  std::map<int, int> counted;
  std::map<int, double> weight_sums;
  std::string first_problem;
  auto info = read_back(Format::kHepMC3, out.file_path("both.hepmc"), [&](const auto& event) {
    auto id = event.template attribute<HepMC3::IntAttribute>("signal_process_id");
    auto word = event.template attribute<HepMC3::StringAttribute>("process");
    const int process = id ? id->value() : -1;
    const std::string expected_word = process == 1 ? "incoherent" : "omega";
    if (first_problem.empty() && (!word || word->value() != expected_word))
      first_problem = "process word of event " + std::to_string(event.event_number());
    if (first_problem.empty() && event.cross_section()->xsec() != total)
      first_problem = "cross-section of event " + std::to_string(event.event_number());
    ++counted[process];
    weight_sums[process] += event.weights().front();
  });
  EXPECT_EQ(first_problem, "");
  EXPECT_EQ(counted[1], events_of_process[1]);
  EXPECT_EQ(counted[2], events_of_process[2]);
  // Each process carries its share of the cross-section in the weights.
  const double n = events_of_process[1] + events_of_process[2];
  for (int process : {1, 2})
    EXPECT_NEAR(total * weight_sums[process] / n, sigma_of_process[process],
                1e-12 * sigma_of_process[process]);
  ASSERT_TRUE(info != nullptr);
  EXPECT_EQ(attribute_number(*info, "cross_section_pb"), total);
  EXPECT_EQ(info->attribute_as_string("processes"), "2");
  EXPECT_EQ(info->attribute_as_string("process1.name"), "incoherent");
  EXPECT_EQ(info->attribute_as_string("process1.IPROC"), "1");
  EXPECT_EQ(info->attribute_as_string("process2.name"), "omega");
  EXPECT_EQ(info->attribute_as_string("process2.description"), "pi0 from omega decay");
  EXPECT_EQ(attribute_number(*info, "process2.cross_section_pb"), sigma_of_process[2]);
  EXPECT_EQ(info->attribute_as_string("process"), "");
  EXPECT_EQ(info->attribute_as_string("bins"), "5");
  EXPECT_EQ(info->attribute_as_string("target"), "carbon-12");
}

// Runs on different targets stay one sample each.
TEST(HepmcProcesses, AnotherTargetIsRefused) {
  auto carbon =
      pi0gen_run(2, 1, run_card("50", "2", "1", "1.3", "0.9", "0.01"), 0, {"--stream", "1"});
  auto lead =
      pi0gen_run(2, 2, run_card("50", "2", "2", "1.3", "0.9", "0.01"), 0, {"--stream", "2"});
  Outcome exported = pi0hepmc({"--quiet", carbon->path(), lead->path()});
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_EQ(exported.standard_error,
            "pi0hepmc: " + lead->path() + ": has another target than " + carbon->path() + "\n");
}

}  // namespace
}  // namespace pi0test
