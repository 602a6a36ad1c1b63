// pi0hepmc end to end: the real binary on golden runs and on runs made here
// by the real pi0gen, its files read back through HepMC3's own readers and
// compared with an independent reading of the result files.
#include <HepMC3/Attribute.h>
#include <HepMC3/GenCrossSection.h>
#include <HepMC3/GenEvent.h>
#include <HepMC3/GenParticle.h>
#include <HepMC3/GenRunInfo.h>
#include <HepMC3/GenVertex.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/hepmc/export_testing.h"

namespace pi0test {
namespace {

namespace fs = std::filesystem;

// The generated momenta in the order of the runs: what every export gave
// before the events were mixed and spread across their bins.
const std::vector<std::string> kAsGenerated{"--run-order", "--bin-centres"};

// What each event read back from one export must carry: the target's PDG id and mass for the
// incoming nucleus, the single event weight, the cross-section in pb, and the number compared with
// the event's signal_process_id attribute.
struct Expected {
  Target target;
  double weight;
  double sigma_pb;
  int process;  // IPROC
};

// Prints the components in HepMC3's px, py, pz, e order with 17 significant digits, enough to tell
// any two distinct doubles apart, so a mismatch message shows which last digit differs instead of
// two values that print alike.
std::string four_vector_text(const HepMC3::FourVector& v) {
  std::ostringstream text;
  text.precision(17);
  text << "(" << v.px() << ", " << v.py() << ", " << v.pz() << ", " << v.e() << ")";
  return text.str();
}

// What is wrong with one event read back, or "" when it is as written.
std::string event_problem(const HepMC3::GenEvent& event, int number, const Record& record,
                          const Expected& expected) {
  // Every failed check appends its own note ending in "; ", so one message lists all that differs;
  // only the two structural checks below return early. Precision 17 keeps differing doubles
  // distinguishable in the text.
  std::ostringstream problem;
  problem.precision(17);
  // Events must be numbered from 1 in file order; the caller passes its running count plus one.
  if (event.event_number() != number) problem << "event number " << event.event_number() << "; ";
  if (event.momentum_unit() != HepMC3::Units::MEV || event.length_unit() != HepMC3::Units::MM)
    problem << "units; ";
  // Returns at once: the lines below take vertices().front() and index particles_in()[0],
  // particles_in()[1] and particles_out()[0], which need exactly this shape.
  if (event.particles().size() != 3 || event.vertices().size() != 1)
    return problem.str() + "not three particles at one vertex";
  const auto& vertex = event.vertices().front();
  const HepMC3::FourVector& position = vertex->position();
  // Exact comparisons: the export must write a zero position, not merely a small one.
  if (position.x() != 0 || position.y() != 0 || position.z() != 0 || position.t() != 0)
    problem << "vertex not at the origin; ";
  // Same reason as above: the incoming pair and the single outgoing pion are indexed directly
  // next.
  if (vertex->particles_in().size() != 2 || vertex->particles_out().size() != 1)
    return problem.str() + "vertex not two in, one out";
  // The read-back order of the incoming particles is checked too: the photon must come first and
  // the nucleus second.
  const auto& photon = vertex->particles_in()[0];
  const auto& nucleus = vertex->particles_in()[1];
  // The beam photon must be a status-4 photon (PDG 22) along +z with px = py = 0 and pz = E = 5200
  // MeV, compared exactly.
  if (photon->pid() != 22 || photon->status() != 4 ||
      photon->momentum() != HepMC3::FourVector(0, 0, 5200, 5200))
    problem << "beam photon " << photon->pid() << " " << photon->status() << " "
            << four_vector_text(photon->momentum()) << "; ";
  const HepMC3::FourVector& p = nucleus->momentum();
  // The nucleus must carry the target's PDG id and status 4, be exactly at rest, and have an
  // energy within 1e-3 MeV of the target mass, so a mass written with fewer digits still passes.
  if (nucleus->pid() != expected.target.pdg_id || nucleus->status() != 4 || p.px() != 0 ||
      p.py() != 0 || p.pz() != 0 || std::fabs(p.e() - expected.target.mass) > 1e-3)
    problem << "target " << nucleus->pid() << " " << nucleus->status() << " " << four_vector_text(p)
            << "; ";
  // Its generated mass must equal its energy bit for bit, so both must be written from one value.
  if (nucleus->generated_mass() != p.e()) problem << "target mass " << nucleus->generated_mass();
  const auto& pion = vertex->particles_out()[0];
  const HepMC3::FourVector& q = pion->momentum();
  // Each pi0 component goes through reads_as against the matching field of the events.dat record,
  // PX, PY, PZ and EPI0 in record[0] to record[3]; the message calls the comparison one of
  // single-precision values.
  if (pion->pid() != 111 || pion->status() != 1 || !reads_as(q.px(), record[0]) ||
      !reads_as(q.py(), record[1]) || !reads_as(q.pz(), record[2]) || !reads_as(q.e(), record[3]))
    problem << "pi0 " << pion->pid() << " " << pion->status() << " " << four_vector_text(q)
            << " instead of "
            << four_vector_text(HepMC3::FourVector(record[0], record[1], record[2], record[3]))
            << " as single-precision values; ";
  // The generated mass is the generator's pion mass, not one computed from
  // the rounded momentum.
  if (pion->generated_mass() != 134.98) problem << "pi0 mass " << pion->generated_mass() << "; ";
  // Exactly one weight, equal to the expected one; with no weights at all the message shows -1.
  if (event.weights().size() != 1 || event.weights()[0] != expected.weight)
    problem << "weight " << (event.weights().empty() ? -1.0 : event.weights()[0]) << " instead of "
            << expected.weight << "; ";
  // The cross-section must be attached to the event, equal the expected pb value exactly and carry
  // an error of zero.
  auto cross_section = event.cross_section();
  if (!cross_section || cross_section->xsec() != expected.sigma_pb ||
      cross_section->xsec_err() != 0)
    problem << "cross-section " << (cross_section ? cross_section->xsec() : -1.0) << " instead of "
            << expected.sigma_pb << "; ";
  // HepMC's signal process id, which the HepMC2 format carries too.
  auto process = event.attribute<HepMC3::IntAttribute>("signal_process_id");
  // A missing attribute counts as a problem just as a wrong number does.
  if (!process || process->value() != expected.process)
    problem << "signal_process_id " << (process ? process->value() : -1) << "; ";
  return problem.str();
}

// Exports `directory` in `format` and checks every event against the
// records of its events.dat; returns the run information read back.
std::shared_ptr<HepMC3::GenRunInfo> expect_round_trip(const std::string& directory, Format format,
                                                      const Target& target, size_t nevent,
                                                      int process) {
  // A fresh scratch directory for the export, so its output cannot clash with another test's.
  WorkDir out;
  // --quiet: a slow machine would show the progress of a long export.
  std::vector<std::string> arguments{
      "--quiet", "--run-order", "--bin-centres", "-o", out.file_path("events.hepmc"), directory};
  // --hepmc2 goes in front of the other flags; the run directory stays the last argument.
  if (format == Format::kHepMC2) arguments.insert(arguments.begin(), "--hepmc2");
  // --run-order with --bin-centres keeps the events in events.dat order with their generated
  // momenta, which is what lets event k of the file be compared with record k below.
  Outcome exported = pi0hepmc(arguments);
  // ASSERT_ macros return void and cannot be used in this function, which returns a value, so
  // every check here is an EXPECT and the read-back still runs after a failed export.
  EXPECT_EQ(exported.exit_status, 0) << exported.standard_error;
  EXPECT_EQ(exported.standard_error, "");

  // The records of the run's events.dat, which must number exactly nevent.
  std::vector<Record> records = event_records(read_file(directory + "/events.dat"));
  EXPECT_EQ(records.size(), nevent);
  // A single run carries weight 1: each event weighs (sigma / n) / (sigma_total / n_total), and
  // with one run the two ratios are the same.
  Expected expected{target, 1.0, bin_sigma_pb(run_header(directory)), process};
  size_t count = 0;
  std::string first_problem;
  // read_back calls the lambda once per event in file order. Only the first faulty event is kept,
  // so a failure stays short; count goes on past records.size() so that surplus events show in the
  // count check, while the guard keeps records[count] in range.
  auto info = read_back(format, out.file_path("events.hepmc"), [&](const HepMC3::GenEvent& e) {
    if (count < records.size() && first_problem.empty()) {
      std::string problem = event_problem(e, static_cast<int>(count + 1), records[count], expected);
      if (!problem.empty()) first_problem = "event " + std::to_string(count + 1) + ": " + problem;
    }
    ++count;
  });
  EXPECT_EQ(first_problem, "");
  EXPECT_EQ(count, nevent);
  EXPECT_TRUE(info != nullptr);
  if (info) {
    // The single weight must be named "Default" in both formats.
    EXPECT_EQ(info->weight_names(), std::vector<std::string>{"Default"});
  }
  return info;
}

// ---------------------------------------------------------------------------
// Round trips

struct GoldenRun {
  // The golden run's directory name as golden_dir takes it, also used as the trace label.
  const char* name;
  Target target;
  int process;
  size_t nevent;
  // The run attributes as they must read back.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The four golden runs cover both processes on both targets. Only incoherent-carbon lists the full
// set of run attributes, including the order, bin and process entries; the others check per-run
// values, as strings exactly as attribute_as_string returns them.
const GoldenRun kGoldenRuns[] = {
    {"incoherent-carbon",
     kCarbon,
     1,
     300,
     {{"process", "incoherent pi0 photoproduction with shadowing"},
      {"IPROC", "1"},
      {"target", "carbon-12"},
      {"ITARGET", "1"},
      {"XMIN", "0.9"},
      {"DX", "0.01"},
      {"runs", "1"},
      {"run1.TETA_C", "2.05"},
      {"run1.DTETA", "0.05"},
      {"run1.SIGMA", "10.5404761904762"},
      {"run1.NEVENT", "300"},
      {"run1.weight", "1"},
      {"run1.first_event", "1"},
      {"run1.random", "stream 0, found from its events"},
      {"run1.stream", "0"},
      {"order", "run after run"},
      {"polar_angle", "the centre of each angle bin, as generated"},
      {"bins", "1"},
      {"bin1.runs", "1"},
      {"bin1.NEVENT", "300"},
      {"processes", "1"},
      {"process1.name", "incoherent"},
      {"scans", "0"}}},
    {"incoherent-lead",
     kLead,
     1,
     200,
     {{"process", "incoherent pi0 photoproduction with shadowing"},
      {"IPROC", "1"},
      {"target", "lead-208"},
      {"ITARGET", "2"},
      {"XMIN", "0.9"},
      {"DX", "0.01"},
      {"run1.TETA_C", "2.25"},
      {"run1.DTETA", "0.25"},
      {"run1.SIGMA", "158.85"},
      {"run1.NEVENT", "200"}}},
    {"omega-carbon",
     kCarbon,
     2,
     200,
     {{"process", "pi0 from omega decay"},
      {"IPROC", "2"},
      {"target", "carbon-12"},
      {"XMIN", "0.05"},
      {"DX", "0.05"},
      {"run1.TETA_C", "1.25"},
      {"run1.DTETA", "0.25"},
      {"run1.SIGMA", "68.64"},
      {"run1.NEVENT", "200"}}},
    {"omega-lead",
     kLead,
     2,
     200,
     {{"process", "pi0 from omega decay"},
      {"target", "lead-208"},
      {"ITARGET", "2"},
      {"XMIN", "0.1"},
      {"DX", "0.1"},
      {"run1.TETA_C", "0.25"},
      {"run1.DTETA", "0.25"},
      {"run1.SIGMA", "74.77"},
      {"run1.NEVENT", "200"}}},
};

// Each golden run is exported once per format; the HepMC3 export's run information is then checked
// for its tool entry, every listed attribute, and two numeric attributes read as doubles.
TEST(HepmcRoundTrip, GoldenRunsThroughBothReaders) {
  for (const GoldenRun& run : kGoldenRuns) {
    SCOPED_TRACE(run.name);
    // The run directory exactly as the exporter will be given it, so the run1.directory check
    // below compares like with like.
    std::string directory = golden_dir(run.name);
    auto info = expect_round_trip(directory, Format::kHepMC3, run.target, run.nevent, run.process);
    ASSERT_TRUE(info != nullptr);
    // Exactly one tool entry, naming this exporter and its build-time version with a non-empty
    // description.
    ASSERT_EQ(info->tools().size(), 1u);
    EXPECT_EQ(info->tools()[0].name, "pi0hepmc");
    EXPECT_EQ(info->tools()[0].version, PI0HEPMC_VERSION);
    EXPECT_NE(info->tools()[0].description, "");
    for (const auto& [name, value] : run.attributes)
      EXPECT_EQ(info->attribute_as_string(name), value) << name;
    EXPECT_EQ(info->attribute_as_string("run1.directory"), directory);
    // Numbers read back as the doubles they stand for.
    auto xmin = info->attribute<HepMC3::DoubleAttribute>("XMIN");
    ASSERT_TRUE(xmin != nullptr);
    // Looks up the XMIN string in the run's list, so for omega-carbon the stored double must equal
    // strtod("0.05").
    for (const auto& [name, value] : run.attributes) {
      if (name == "XMIN") {
        EXPECT_EQ(xmin->value(), std::strtod(value.c_str(), nullptr));
      }
    }
    // The run's total cross-section attribute must equal exactly the value recomputed here from
    // the run's header.
    auto sigma = info->attribute<HepMC3::DoubleAttribute>("cross_section_pb");
    ASSERT_TRUE(sigma != nullptr);
    EXPECT_EQ(sigma->value(), bin_sigma_pb(run_header(directory)));

    // HepMC2 has no run attributes: the events, the weight name and the
    // cross-section go over.
    expect_round_trip(directory, Format::kHepMC2, run.target, run.nevent, run.process);
  }
}

// One run of 10^5 events made here by the real pi0gen: the omega-decay
// process on carbon spreads the events over some 250 X bins.
class HepmcLargeRun : public ::testing::Test {
 protected:
  // Generates the large run once for every test of this fixture, since 10^5 events take time to
  // make. The card asks for process 2 on target 1 at 3.7 degrees with XMIN 0.03 and DX 0.004,
  // values the tests below read back. release() hands the WorkDir to the raw pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    run_ = pi0gen_run(2, 1, run_card("100000", "2", "1", "3.7", "0.03", "0.004")).release();
  }
  static void TearDownTestSuite() {
    // Frees the run's WorkDir after the fixture's last test; resetting to null leaves no pointer
    // to freed memory.
    delete run_;
    run_ = nullptr;
  }
  static WorkDir* run_;
};
// The static member's definition; it stays null until SetUpTestSuite runs.
WorkDir* HepmcLargeRun::run_ = nullptr;

// The 10^5-event run through the full per-event check in both formats; the card's strings for
// XMIN, DX and NEVENT must come back verbatim, which only the HepMC3 run information can show.
TEST_F(HepmcLargeRun, EveryEventReadsBackExactlyInBothFormats) {
  for (Format format : {Format::kHepMC3, Format::kHepMC2}) {
    SCOPED_TRACE(format == Format::kHepMC3 ? "HepMC3" : "HepMC2");
    auto info = expect_round_trip(run_->path(), format, kCarbon, 100000, 2);
    if (format == Format::kHepMC3) {
      ASSERT_TRUE(info != nullptr);
      EXPECT_EQ(info->attribute_as_string("XMIN"), "0.03");
      EXPECT_EQ(info->attribute_as_string("DX"), "0.004");
      EXPECT_EQ(info->attribute_as_string("run1.NEVENT"), "100000");
    }
  }
}

TEST_F(HepmcLargeRun, StandardOutputGetsTheSameBytesAsANamedFile) {
  WorkDir out;
  // Three ways to reach the same output: a named -o file, no -o with the harness capturing
  // standard output into a file, and -o - naming standard output explicitly.
  Outcome named = pi0hepmc({"-o", out.file_path("named.hepmc"), run_->path()});
  ASSERT_EQ(named.exit_status, 0) << named.standard_error;
  Outcome piped = pi0hepmc({run_->path()}, out.file_path("stdout.hepmc"));
  ASSERT_EQ(piped.exit_status, 0) << piped.standard_error;
  Outcome dash = pi0hepmc({"-o", "-", run_->path()}, out.file_path("dash.hepmc"));
  ASSERT_EQ(dash.exit_status, 0) << dash.standard_error;
  std::string bytes = read_file(out.file_path("named.hepmc"));
  // At least 400 bytes per event, 40,000,000 bytes in all, so two empty or cut-short outputs
  // cannot pass as equal.
  EXPECT_GT(bytes.size(), 100000u * 400);
  // EXPECT_TRUE on == rather than EXPECT_EQ, so that a mismatch does not print tens of megabytes
  // of text.
  EXPECT_TRUE(read_file(out.file_path("stdout.hepmc")) == bytes);
  EXPECT_TRUE(read_file(out.file_path("dash.hepmc")) == bytes);
}

// The export streams: 10^5 events need no more memory than a few hundred.
// (Under AddressSanitizer freed memory is held back unless told otherwise.)
TEST_F(HepmcLargeRun, MemoryDoesNotGrowWithTheEvents) {
  // AddressSanitizer options that turn off its quarantine of freed memory, given to both exports
  // so the two peaks are measured alike.
  const std::string no_quarantine = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  // The 200-event golden run is the baseline; both the -o file and standard output go to
  // /dev/null, so no output file is kept.
  Outcome small =
      pi0hepmc({"-o", "/dev/null", golden_dir("omega-carbon")}, "/dev/null", no_quarantine);
  ASSERT_EQ(small.exit_status, 0) << small.standard_error;
  Outcome large = pi0hepmc({"-o", "/dev/null", run_->path()}, "/dev/null", no_quarantine);
  ASSERT_EQ(large.exit_status, 0) << large.standard_error;
  // Prints both peaks to the test log, so the numbers can be seen even when the check passes.
  std::printf("peak resident memory: %ld KiB for 200 events, %ld KiB for 100000\n",
              small.peak_rss_kib, large.peak_rss_kib);
  // The growth from 200 to 100000 events must stay below 8 * 1024 KiB, that is 8 MiB, far less
  // than the 40 MB and more of output that the test above requires.
  EXPECT_LT(large.peak_rss_kib - small.peak_rss_kib, 8 * 1024)
      << small.peak_rss_kib << " KiB for 200 events, " << large.peak_rss_kib << " KiB for 100000";
}

// ---------------------------------------------------------------------------
// Several runs in one file

// Two carbon runs at 1.0 and 2.0 degrees on streams 1 and 2, in the order
// of the runs with the generated momenta; the fixture's cross-section falls
// as 1/slot, so sigma(1.0 deg) / sigma(2.0 deg) is close to 21/11.
void expect_combined(int n_low, int n_high, bool proportional) {
  // Distinct streams 1 and 2 keep the two runs from drawing the same random numbers, which the
  // exporter refuses. pi0gen_run gets process 1, target 1, the card, the exit status pi0gen must
  // give, here 0, and extra pi0gen flags.
  auto low = pi0gen_run(1, 1, run_card(std::to_string(n_low), "1", "1", "1.0", "0.9", "0.01"), 0,
                        {"--stream", "1"});
  auto high = pi0gen_run(1, 1, run_card(std::to_string(n_high), "1", "1", "2.0", "0.9", "0.01"), 0,
                         {"--stream", "2"});
  WorkDir out;
  // Low run first, so with --run-order its n_low events are numbered 1 to n_low and the high run's
  // follow.
  Outcome exported = pi0hepmc({"--run-order", "--bin-centres", "-o", out.file_path("both.hepmc"),
                               low->path(), high->path()});
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;

  // SIGMA of each run, read from its header; sigma_total is what every event must carry as its
  // cross-section.
  RunHeader headers[2] = {run_header(low->path()), run_header(high->path())};
  double sigma[2] = {bin_sigma_pb(headers[0]), bin_sigma_pb(headers[1])};
  double sigma_total = sigma[0] + sigma[1];
  int n[2] = {n_low, n_high};
  double n_total = n_low + n_high;
  double weight[2];
  // Weight of run i: its cross-section per event over the whole sample's. With sigma 21 and 11
  // (any unit) and 3000 and 1000 events: (21/3000)/(32/4000) = 0.875 and (11/1000)/(32/4000) =
  // 1.375, and 3000 * 0.875 + 1000 * 1.375 = 4000, the event count.
  for (int i = 0; i < 2; ++i) weight[i] = (sigma[i] / n[i]) / (sigma_total / n_total);

  // Events are told apart by the polar angle of the pi0.
  double weight_sum[2] = {0, 0};
  int count[2] = {0, 0};
  int number = 0;
  bool in_order = true;
  std::string first_problem;
  auto info = read_back(Format::kHepMC3, out.file_path("both.hepmc"), [&](const auto& event) {
    ++number;
    const auto& pion = pion_of(event);
    double angle = polar_degrees(pion.px(), pion.py(), pion.pz());
    // Each event goes to the run whose bin centre TETA_C is nearer its pi0 polar angle; this
    // relies on the bins at 1.05 and 2.05 degrees lying far apart compared with their widths.
    int bin = std::fabs(angle - headers[0].teta_c) < std::fabs(angle - headers[1].teta_c) ? 0 : 1;
    // The first run's events come first, numbered on from 1.
    if (event.event_number() != number || bin != (number <= n_low ? 0 : 1)) in_order = false;
    ++count[bin];
    weight_sum[bin] += event.weights().front();
    auto cross_section = event.cross_section();
    // Every event carries the cross-section of the whole sample, compared exactly.
    if (first_problem.empty() && (!cross_section || cross_section->xsec() != sigma_total))
      first_problem = "cross-section of event " + std::to_string(number);
    // Each event's weight must be its run's weight to within 1e-15.
    if (first_problem.empty() && std::fabs(event.weights().front() - weight[bin]) > 1e-15)
      first_problem = "weight of event " + std::to_string(number);
  });
  EXPECT_EQ(first_problem, "");
  EXPECT_TRUE(in_order);
  EXPECT_EQ(count[0], n_low);
  EXPECT_EQ(count[1], n_high);
  // The weights average 1, and each bin's weighted count is its share of
  // the cross-section.
  double all = weight_sum[0] + weight_sum[1];
  // Summing n_i * w_i gives sigma_total / (sigma_total / n_total) = n_total, so the weights
  // average 1 up to rounding.
  EXPECT_NEAR(all / n_total, 1.0, 1e-14);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(weight_sum[i] / all, sigma[i] / sigma_total, 1e-14) << i;
    // Scaling each bin's weighted count by sigma_total / n_total must give back that run's SIGMA,
    // to a relative 1e-12.
    EXPECT_NEAR(sigma_total * weight_sum[i] / n_total, sigma[i], 1e-12 * sigma[i]) << i;
    // When the counts stand in the ratio of the cross-sections, as 2100 : 1100 to 21 : 11, both
    // weights come out 1.
    if (proportional) {
      EXPECT_NEAR(weight[i], 1.0, 1e-15) << i;
    }
  }
  ASSERT_TRUE(info != nullptr);
  // Run-level attributes: the number of runs, the summed cross-section, each run's directory as
  // given, and per-run values.
  EXPECT_EQ(info->attribute_as_string("runs"), "2");
  EXPECT_EQ(info->attribute<HepMC3::DoubleAttribute>("cross_section_pb")->value(), sigma_total);
  EXPECT_EQ(info->attribute_as_string("run1.directory"), low->path());
  EXPECT_EQ(info->attribute_as_string("run2.directory"), high->path());
  // The card's angle 1.0 reads back as the bin centre 1.05, and 2.0 as 2.05: the run attribute
  // holds the bin, not the card's angle.
  EXPECT_EQ(info->attribute_as_string("run1.TETA_C"), "1.05");
  EXPECT_EQ(info->attribute_as_string("run2.TETA_C"), "2.05");
  EXPECT_EQ(info->attribute_as_string("run2.DTETA"), "0.05");
  EXPECT_EQ(info->attribute_as_string("run1.NEVENT"), std::to_string(n_low));
  // Run 2's events are numbered on from the end of run 1: with 3000 events in run 1, its first
  // event is 3001.
  EXPECT_EQ(info->attribute_as_string("run2.first_event"), std::to_string(n_low + 1));
  for (int i = 0; i < 2; ++i) {
    // Each angle bin keeps its own cross-section and weight, and each run's weight must match its
    // bin's, here one run per bin.
    std::string prefix = "bin" + std::to_string(i + 1) + ".";
    EXPECT_EQ(info->attribute<HepMC3::DoubleAttribute>(prefix + "cross_section_pb")->value(),
              sigma[i]);
    EXPECT_NEAR(info->attribute<HepMC3::DoubleAttribute>(prefix + "weight")->value(), weight[i],
                1e-15);
    EXPECT_NEAR(attribute_number(*info, "run" + std::to_string(i + 1) + ".weight"), weight[i],
                1e-15);
  }
}

TEST(HepmcCombined, TwoAngleBinsWithUnequalCounts) {
  // With the cross-sections near 21 : 11 the weights come out near 0.875 for the 3000 low events
  // and 1.375 for the 1000 high ones.
  expect_combined(3000, 1000, false);
}

TEST(HepmcCombined, EventsInProportionToSigmaGetUnitWeights) {
  // 2100 : 1100 is 21 : 11, so each run's share of events is its share of the cross-section;
  // requiring weights of 1 within 1e-15 needs the fixture's ratio to be 21/11 to that precision.
  expect_combined(2100, 1100, true);
}

// ---------------------------------------------------------------------------
// The bin width DX

// With the run's card (in.dat) the DX attribute is the card's value. Without
// it, DX is recovered from the X table: the decimal with the fewest digits
// that gives the table, which for some cards of 15 digits is a shorter one.
struct BinWidthCase {
  // Test name suffix: distinct across all cases, made only of letters, digits and underscores as
  // googletest names need.
  std::string id;
  std::string xmin;
  std::string dx;
  // False removes in.dat before the export, so DX must be recovered from the X table.
  bool with_card;
  // The value DX must read back as, compared after strtod, so "2." and 2 count as the same.
  std::string expected;
};

// Each card once with its in.dat and once without.
std::vector<BinWidthCase> bin_width_cases() {
  // Only the three strings that vary from card to card.
  struct Card {
    const char* id;
    const char* xmin;
    const char* dx;
  };
  // Widths in several notations, plain decimals, an exponent (1.25E-4), a trailing point (2.) and
  // 15 significant digits, all with XMIN 0.9 except one at 0.3.
  const Card cards[] = {
      {"Dx0_01", "0.9", "0.01"},
      {"Dx0_05", "0.9", "0.05"},
      {"Dx0_1", "0.9", "0.1"},
      {"Dx0_004", "0.9", "0.004"},
      {"Dx0_015", "0.9", "0.015"},
      {"Xmin0_3Dx0_1", "0.3", "0.1"},
      {"Dx0_3", "0.9", "0.3"},
      {"Dx0_0123", "0.9", "0.0123"},
      {"Dx1_25Em4", "0.9", "1.25E-4"},
      {"Dx15Digits", "0.9", "0.123456789012345"},
      // One row only: without the card the width comes from the row's
      // d2s/dXdteta value.
      {"OneRowDx0_7", "0.9", "0.7"},
      {"OneRowDx2", "0.9", "2."},
  };
  std::vector<BinWidthCase> cases;
  for (const Card& card : cards) {
    // In both cases the expected DX is the card's own string: for these cards the table gives the
    // card's value back.
    cases.push_back({std::string(card.id) + "_Card", card.xmin, card.dx, true, card.dx});
    cases.push_back({std::string(card.id) + "_NoCard", card.xmin, card.dx, false, card.dx});
  }
  // A card of 15 digits whose table a shorter decimal gives too.
  cases.push_back({"OneRow15Digits_Card", "0.9", "0.731877113622661", true, "0.731877113622661"});
  // Without the card the expected value has one digit fewer than the card's, 14 instead of 15;
  // with the card it is the card's.
  cases.push_back({"OneRow15Digits_NoCard", "0.9", "0.731877113622661", false, "0.73187711362266"});
  return cases;
}

// Parameterised over bin_width_cases(); each case makes its own pi0gen run.
class HepmcBinWidth : public ::testing::TestWithParam<BinWidthCase> {};

TEST_P(HepmcBinWidth, DxAttribute) {
  const BinWidthCase& c = GetParam();
  // Incoherent process on target 2 with 20 events at 2.0 degrees: only XMIN and DX vary between
  // cases.
  auto run = pi0gen_run(1, 2, run_card("20", "1", "2", "2.0", c.xmin, c.dx));
  // Without in.dat the exporter has only the result files to find DX from.
  if (!c.with_card) run->remove("in.dat");
  WorkDir out;
  Outcome exported = pi0hepmc({"-o", out.file_path("e.hepmc"), run->path()});
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
  // The event callback does nothing: only the run information is checked.
  auto info = read_back(Format::kHepMC3, out.file_path("e.hepmc"), [](const auto&) {});
  ASSERT_TRUE(info != nullptr);
  auto dx = info->attribute<HepMC3::DoubleAttribute>("DX");
  ASSERT_TRUE(dx != nullptr);
  // Exact equality of doubles: the attribute must be the very double the expected decimal parses
  // to.
  EXPECT_EQ(dx->value(), std::strtod(c.expected.c_str(), nullptr));
  // XMIN, read through attribute_number, must equal the card's XMIN in every case, with or without
  // the card.
  EXPECT_EQ(attribute_number(*info, "XMIN"), std::strtod(c.xmin.c_str(), nullptr));
}

// Names each instance by its id, for example Cards/HepmcBinWidth.DxAttribute/Dx0_01_Card.
INSTANTIATE_TEST_SUITE_P(Cards, HepmcBinWidth, ::testing::ValuesIn(bin_width_cases()),
                         [](const ::testing::TestParamInfo<BinWidthCase>& info) {
                           return info.param.id;
                         });

// ---------------------------------------------------------------------------
// Refusals

// The runs of one refusal case live under one scratch directory, so that the
// messages can be compared with "<DIR>" in its place.
class Scratch {
 public:
  // Root of all the case's files; each sub name lies directly under it.
  const std::string& path() const { return root_.path(); }
  std::string sub(const std::string& name) const { return root_.file_path(name); }

  // A copy of a golden run.
  std::string golden(const std::string& name, const std::string& as) const {
    // Copies the golden run's files into a new directory named `as` under the root and returns its
    // path.
    fs::copy(golden_dir(name), sub(as));
    return sub(as);
  }
  // The result files of a real run (its exit status checked).
  std::string run(const std::string& as, int iproc, int itarget, const std::string& card,
                  int status = 0, const std::vector<std::string>& arguments = {}) const {
    // Runs pi0gen in its own WorkDir, then copies only the three result files into a new
    // directory, so the copy has no in.dat; the WorkDir made by pi0gen_run is freed on return.
    auto made = pi0gen_run(iproc, itarget, card, status, arguments);
    fs::create_directory(sub(as));
    for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      fs::copy_file(made->file_path(file), sub(as) + "/" + file);
    return sub(as);
  }
  // Replaces the records of `file` in `directory`.
  void edit(const std::string& directory, const std::string& file,
            const std::function<void(std::vector<std::string>&)>& change) const {
    // The file's records are split, changed and written back through crlf, so each record ends in
    // CR LF as the exporter requires of its inputs.
    std::vector<std::string> records = records_of(read_file(directory + "/" + file));
    change(records);
    write_file(directory + "/" + file, crlf(records));
  }

 private:
  WorkDir root_;
};

// One case for HepmcRefusals: setup builds the inputs in the case's Scratch, and message is the
// single line expected on standard error.
struct Refusal {
  const char* name;
  // Returns the arguments after "-o <output>"; may set another output.
  std::function<std::vector<std::string>(const Scratch&, std::string& output)> setup;
  // "<DIR>" stands for the scratch directory, "<NUMBER>" for a number
  // the message computes.
  std::string message;
};

// The records of `file` in `directory` with `from` replaced by `to` in the
// record that starts with `start`.
void replace_in_record(const Scratch& s, const std::string& directory, const std::string& file,
                       const std::string& start, const std::string& from, const std::string& to) {
  // Edits only the first record with the given prefix (rfind at 0 tests for a prefix) and replaces
  // only the first occurrence of `from` in it. The ASSERT returns from the lambda alone;
  // ADD_FAILURE is reached only when no record matched.
  s.edit(directory, file, [&](std::vector<std::string>& records) {
    for (std::string& record : records) {
      if (record.rfind(start, 0) != 0) continue;
      const size_t at = record.find(from);
      ASSERT_NE(at, std::string::npos) << record;
      record.replace(at, from.size(), to);
      return;
    }
    ADD_FAILURE() << "no record starting with " << start;
  });
}

// A named pipe in place of `file` of a copy of a golden run.
std::vector<std::string> pipe_in_place_of(const Scratch& s, const std::string& file) {
  // omega-carbon gets a card that agrees with its results, 200 events of process 2 on target 1 at
  // 1.3 degrees in the 1.25 degree bin with XMIN and DX 0.05, so only the pipe is refused,
  // whichever file it replaces.
  std::string run = s.golden("omega-carbon", "run");
  write_file(run + "/in.dat", run_card("200", "2", "1", "1.3", "0.05", "0.05"));
  fs::remove(run + "/" + file);
  // Opening a named pipe for reading waits for a writer, and none comes here; the exporter must
  // tell the file type before reading.
  EXPECT_EQ(mkfifo((run + "/" + file).c_str(), 0600), 0);
  return {run};
}

// An events.dat record with only its energy field varying; callers pass that field eight
// characters wide so the record keeps its layout.
std::string carbon_event(const char* energy) {
  return std::string("  -181.8030       27.69206       5137.655       ") + energy + "    ";
}

// Each case's setup returns the run directories to give after -o; every case runs with --quiet and
// an output in a fresh directory unless setup names another.
const Refusal kRefusals[] = {
    // Missing things
    {"missing directory",
     [](const Scratch& s, std::string&) { return std::vector<std::string>{s.sub("nowhere")}; },
     "pi0hepmc: <DIR>/nowhere: no such directory"},
    {"a file, not a directory",
     [](const Scratch& s, std::string&) {
       // A regular file where a run directory should be.
       write_file(s.sub("plain"), "x");
       return std::vector<std::string>{s.sub("plain")};
     },
     "pi0hepmc: <DIR>/plain: not a directory"},
    {"missing events.dat",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       fs::remove(run + "/events.dat");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat is missing"},
    {"missing d2sdtetadx.dat",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-lead", "run");
       fs::remove(run + "/d2sdtetadx.dat");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat is missing"},
    {"missing dsdteta.dat",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-lead", "run");
       fs::remove(run + "/dsdteta.dat");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: dsdteta.dat is missing"},

    // Runs that did not finish
    {"never ran: empty result files",
     [](const Scratch& s, std::string&) {
       // Three result files of zero bytes; the expected message names d2sdtetadx.dat, though all
       // three are empty.
       fs::create_directory(s.sub("run"));
       for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
         write_file(s.sub("run") + "/" + file, "");
       return std::vector<std::string>{s.sub("run")};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat is empty: the run stopped before writing it, or never "
     "ran"},
    {"stopped before its events (no acceptable trial at 5.5 degrees)",
     [](const Scratch& s, std::string&) {
       // pi0gen must end with status 71 here; its result files, as far as it wrote them, are
       // copied.
       return std::vector<std::string>{
           s.run("run", 1, 2, run_card("10", "1", "2", "5.5", "0.9", "0.01"), 71)};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat ends after record 1, inside its header: the run did "
     "not finish"},
    {"stopped in the X table (DX of 1e-4)",
     [](const Scratch& s, std::string&) {
       // Only the low eight bits of an exit status reach the parent, so the status pi0gen must
       // give is written 408 % 256, which is 152.
       return std::vector<std::string>{
           s.run("run", 1, 2, run_card("10", "1", "2", "2.0", "0.9", "0.0001"), 408 % 256)};
     },
     "pi0hepmc: <DIR>/run: dsdteta.dat ends after record 1, inside its header: the run did not "
     "finish"},
    {"X table missing",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // Keeps the first 10 records of d2sdtetadx.dat, which the expected message treats as the
       // whole header.
       s.edit(run, "d2sdtetadx.dat", [](auto& records) { records.resize(10); });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat ends after its header, without the X table: the run "
     "did not finish"},
    {"events.dat cut short by whole records",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // events.dat holds 8 records before its events, so 308 records become 298: 290 events of
       // the 300 the table counts.
       s.edit(run, "events.dat", [](auto& records) { records.resize(records.size() - 10); });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat ends after 290 event records, but the X table of "
     "d2sdtetadx.dat counts 300: the run did not finish"},
    {"events.dat cut inside a record",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-lead", "run");
       std::string text = read_file(run + "/events.dat");
       // Cutting the last 30 bytes leaves the last record incomplete: record 208 is the 200th
       // event after the 8 records before the events.
       write_file(run + "/events.dat", text.substr(0, text.size() - 30));
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat record 208 is cut short: the file ends inside it"},
    // A task of one part reads its share of events.dat: its size tells
    // records missing or too many, and a record is refused when its part
    // reads it.
    {"a part's task: events.dat cut short by whole records",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       s.edit(run, "events.dat", [](auto& records) { records.resize(records.size() - 10); });
       // The first of two parts reports the same shortage as a whole-file export.
       return std::vector<std::string>{"--parts", "2", "--part", "1", run};
     },
     "pi0hepmc: <DIR>/run: events.dat ends after 290 event records, but the X table of "
     "d2sdtetadx.dat counts 300: the run did not finish"},
    {"a part's task: events.dat cut inside a record",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-lead", "run");
       std::string text = read_file(run + "/events.dat");
       write_file(run + "/events.dat", text.substr(0, text.size() - 30));
       // Here the part's task counts whole records only, so the cut record is missing rather than
       // cut: 199 of 200.
       return std::vector<std::string>{"--parts", "2", "--part", "2", run};
     },
     "pi0hepmc: <DIR>/run: events.dat ends after 199 event records, but the X table of "
     "d2sdtetadx.dat counts 200: the run did not finish"},
    {"a part's task: events.dat with a record more",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // A copy of the last record makes 301 events; the last of three parts sees the surplus.
       s.edit(run, "events.dat", [](auto& records) { records.push_back(records.back()); });
       return std::vector<std::string>{"--parts", "3", "--part", "3", run};
     },
     "pi0hepmc: <DIR>/run: events.dat holds more than the 300 event records that the X table of "
     "d2sdtetadx.dat counts: not the events of this run"},
    {"a part's task: a record of its share spoilt",
     [](const Scratch& s, std::string&) {
       // Event 281 of 300, beyond the first records every task reads: in
       // the second of two parts, which takes events 151 to 300.
       std::string run = s.golden("incoherent-carbon", "run");
       s.edit(run, "events.dat", [](auto& records) {
         // Index 8 + 280: 8 records before the events, then event 281, which the message calls
         // record 289 counting from 1. Its first digit becomes 'x'.
         std::string& record = records[8 + 280];
         record[record.find_first_of("0123456789")] = 'x';
       });
       return std::vector<std::string>{"--parts", "2", "--part", "2", run};
     },
     "pi0hepmc: <DIR>/run: events.dat record 289 is not an event record of four finite numbers "
     "(PX, PY, PZ, EPI0) ending in CR LF"},
    {"no events (NEVENT = 0)",
     [](const Scratch& s, std::string&) {
       // NEVENT 0: pi0gen itself ends with status 0, and the exporter refuses the run.
       return std::vector<std::string>{
           s.run("run", 1, 2, run_card("0", "1", "2", "2.0", "0.9", "0.01"))};
     },
     "pi0hepmc: <DIR>/run: the run has no events (NEVENT = 0): its cross-section cannot be "
     "carried by event weights"},

    // Wrong layout
    {"a pair outside the four: no title",
     [](const Scratch& s, std::string&) {
       // Process 3 on target 2 with NEVENT 0; pi0gen must end with status 0, and the expected
       // message says its table has no title record.
       return std::vector<std::string>{
           s.run("run", 3, 2, run_card("0", "3", "2", "2.0", "0.9", "0.01"))};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat has no title record: the run's process and target are "
     "not one of the four pairs"},
    {"records ending in LF alone",
     [](const Scratch& s, std::string&) {
       // Drops every CR, so the file's very first record is refused.
       std::string run = s.golden("omega-carbon", "run");
       std::string text = read_file(run + "/d2sdtetadx.dat");
       std::string unix_text;
       for (char c : text)
         if (c != '\r') unix_text += c;
       write_file(run + "/d2sdtetadx.dat", unix_text);
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat record 1 does not end in CR LF"},
    {"an event record of three numbers",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       s.edit(run, "events.dat",
              [](auto& records) { records[19] = "  -181.8030       27.69206       5137.655"; });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat record 20 is not an event record of four finite numbers "
     "(PX, PY, PZ, EPI0)"},
    {"an event record holding NaN",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // A NaN energy counts as not finite, at index 30, record 31.
       s.edit(run, "events.dat", [](auto& records) { records[30] = carbon_event("NaN     "); });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat record 31 is not an event record of four finite numbers "
     "(PX, PY, PZ, EPI0)"},
    {"events.dat of another run",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // The lead run's events.dat over the carbon run's: the run titles differ before any event
       // is compared.
       fs::copy_file(golden_dir("incoherent-lead") + "/events.dat", run + "/events.dat",
                     fs::copy_options::overwrite_existing);
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat has another run title than d2sdtetadx.dat: not from one "
     "run"},
    {"an event energy in another X bin than the table counts",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // X = 5070 / 5200 = 0.975 instead of 0.98898, one bin lower.
       s.edit(run, "events.dat", [](auto& records) { records[8] = carbon_event("5070.000"); });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: the event energies of events.dat do not fill the X table of "
     "d2sdtetadx.dat: its row at X = 0.975 counts 33, events.dat has 34: not the events of "
     "this run"},
    {"an X table with a row taken out",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       // Erases the record at index 15 of d2sdtetadx.dat, which the expected message shows lies in
       // the X table, so the remaining bin centres skip a step.
       s.edit(run, "d2sdtetadx.dat", [](auto& records) { records.erase(records.begin() + 15); });
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat: the bin centres of the X table do not follow from "
     "one bin width DX and XMIN"},

    // Runs that do not make one sample
    {"the same run twice",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       // The same directory under a second spelling with "/./", so the exporter must recognise it
       // by more than its path text.
       return std::vector<std::string>{run, s.path() + "/./run"};
     },
     "pi0hepmc: <DIR>/./run: is the same run directory as <DIR>/run"},
    {"another target",
     [](const Scratch& s, std::string&) {
       // Copies of golden runs on two different targets.
       return std::vector<std::string>{s.golden("incoherent-carbon", "carbon"),
                                       s.golden("incoherent-lead", "lead")};
     },
     "pi0hepmc: <DIR>/lead: has another target than <DIR>/carbon"},
    {"another XMIN",
     [](const Scratch& s, std::string&) {
       // Run b on the same process and target with XMIN 0.8, where a has 0.9.
       return std::vector<std::string>{
           s.golden("incoherent-lead", "a"),
           s.run("b", 1, 2, run_card("30", "1", "2", "0.3", "0.8", "0.01"))};
     },
     "pi0hepmc: <DIR>/b: has XMIN 0.8, not the 0.9 of the run of the same process <DIR>/a"},
    {"the same angle bin with another SIGMA",
     [](const Scratch& s, std::string&) {
       // A run made by hand rather than through Scratch::run, to give pi0gen a lead table of 430
       // rows with every value doubled, which doubles SIGMA from 158.85 to 317.7. Card angle 2.1
       // falls in the golden run's 2.25 degree bin, and stream 3 keeps its random numbers apart
       // from the golden run's stream 0, so only SIGMA is refused.
       auto made = std::make_unique<WorkDir>();
       // The fixture's lead table with every value doubled.
       made->write("NIPb.dat", table(430, [](int r) { return 2 * nipb_value(r); }));
       made->write("in.dat", run_card("30", "1", "2", "2.1", "0.9", "0.01"));
       made->create_result_files();
       EXPECT_EQ(made->run(with_arguments({"--stream", "3"})).exit_status, 0);
       fs::create_directory(s.sub("b"));
       for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
         fs::copy_file(made->file_path(file), s.sub("b") + "/" + file);
       return std::vector<std::string>{s.golden("incoherent-lead", "a"), s.sub("b")};
     },
     "pi0hepmc: <DIR>/b: has the angle bin 2.25 +/- 0.25 degrees with SIGMA 317.7, not the "
     "158.85 (other tables?) of <DIR>/a"},

    // The same random numbers twice
    {"two plain runs at different angles",
     [](const Scratch& s, std::string&) {
       // No stream given, so both runs draw on stream 0.
       return std::vector<std::string>{
           s.run("a", 1, 1, run_card("300", "1", "1", "1.0", "0.9", "0.01")),
           s.run("b", 1, 1, run_card("200", "1", "1", "2.0", "0.9", "0.01"))};
     },
     "pi0hepmc: <DIR>/b: draws the same random numbers (stream 0, found from its events) as "
     "<DIR>/a (stream 0, found from its events): one sample counted twice; give every run its "
     "own random numbers: distinct streams (pi0gen --stream K), or the counter-based generator "
     "with distinct job keys (pi0gen --seed S --job J)"},
    {"one seed and job at two angles",
     [](const Scratch& s, std::string&) {
       // The same seed and job key for both runs, at 0.3 and 3.3 degrees.
       const std::vector<std::string> key{"--seed", "7", "--job", "3"};
       return std::vector<std::string>{
           s.run("a", 1, 2, run_card("40", "1", "2", "0.3", "0.9", "0.01"), 0, key),
           s.run("b", 1, 2, run_card("40", "1", "2", "3.3", "0.9", "0.01"), 0, key)};
     },
     "pi0hepmc: <DIR>/b: drew the same random numbers as <DIR>/a (their first events have the "
     "same energies and azimuths): one sample counted twice; give every run its own random "
     "numbers: distinct streams (pi0gen --stream K), or the counter-based generator with "
     "distinct job keys (pi0gen --seed S --job J)"},
    {"an incoherent and an omega run on legacy stream 0",
     [](const Scratch& s, std::string&) {
       // Different processes do not keep two stream-0 runs apart.
       return std::vector<std::string>{
           s.run("a", 1, 1, run_card("300", "1", "1", "1.05", "0.9", "0.01")),
           s.run("b", 2, 1, run_card("300", "2", "1", "1.25", "0.05", "0.01"))};
     },
     "pi0hepmc: <DIR>/b: draws the same random numbers (stream 0, found from its events) as "
     "<DIR>/a (stream 0, found from its events): one sample counted twice; give every run its "
     "own random numbers: distinct streams (pi0gen --stream K), or the counter-based generator "
     "with distinct job keys (pi0gen --seed S --job J)"},
    {"two runs on legacy stream 3 at two angles",
     [](const Scratch& s, std::string&) {
       const std::vector<std::string> stream{"--stream", "3"};
       // Stream 3 for both runs, with different processes and cards.
       return std::vector<std::string>{
           s.run("a", 1, 2, run_card("50", "1", "2", "0.3", "0.9", "0.01"), 0, stream),
           s.run("b", 2, 2, run_card("50", "2", "2", "3.3", "0.2", "0.02"), 0, stream)};
     },
     "pi0hepmc: <DIR>/b: draws the same random numbers (stream 3, found from its events) as "
     "<DIR>/a (stream 3, found from its events): one sample counted twice; give every run its "
     "own random numbers: distinct streams (pi0gen --stream K), or the counter-based generator "
     "with distinct job keys (pi0gen --seed S --job J)"},
    {"overlapping parts of one job at offset 400",
     [](const Scratch& s, std::string&) {
       // One card and one key; --events FIRST:COUNT gives a the offsets 0 to 599 and b the offsets
       // 400 to 999, so b starts at a's event 401 and 200 events overlap.
       const std::string card = run_card("1000", "1", "1", "1.05", "0.9", "0.01");
       return std::vector<std::string>{
           s.run("a", 1, 1, card, 0, {"--seed", "5", "--job", "7", "--events", "0:600"}),
           s.run("b", 1, 1, card, 0, {"--seed", "5", "--job", "7", "--events", "400:600"})};
     },
     "pi0hepmc: <DIR>/b: its first 8 events are events 401 to 408 of <DIR>/a (the same records "
     "in the same order): overlapping parts of one job, one sample counted twice; give the parts "
     "ranges of events that do not overlap (pi0gen --events FIRST:COUNT), or give every run its "
     "own random numbers: distinct streams (pi0gen --stream K), or the counter-based generator "
     "with distinct job keys (pi0gen --seed S --job J)"},
    {"overlapping parts of one job by one event, the later given first",
     [](const Scratch& s, std::string&) {
       const std::string card = run_card("1000", "1", "1", "1.05", "0.9", "0.01");
       // b takes the offsets 599 to 999 and a 0 to 599: they share offset 599, event 600, and b is
       // named first.
       return std::vector<std::string>{
           s.run("b", 1, 1, card, 0, {"--seed", "5", "--job", "7", "--events", "599:401"}),
           s.run("a", 1, 1, card, 0, {"--seed", "5", "--job", "7", "--events", "0:600"})};
     },
     "pi0hepmc: <DIR>/b: its first event is event 600 of <DIR>/a (the same records in the same "
     "order): overlapping parts of one job, one sample counted twice; give the parts ranges of "
     "events that do not overlap (pi0gen --events FIRST:COUNT), or give every run its own random "
     "numbers: distinct streams (pi0gen --stream K), or the counter-based generator with "
     "distinct job keys (pi0gen --seed S --job J)"},
    {"a legacy run copied",
     [](const Scratch& s, std::string&) {
       // Two copies of one legacy golden run.
       return std::vector<std::string>{s.golden("omega-lead", "a"), s.golden("omega-lead", "b")};
     },
     "pi0hepmc: <DIR>/b: draws the same random numbers (stream 0, found from its events) as "
     "<DIR>/a (stream 0, found from its events): one sample counted twice; give every run its "
     "own random numbers: distinct streams (pi0gen --stream K), or the counter-based generator "
     "with distinct job keys (pi0gen --seed S --job J)"},
    {"a seeded run copied",
     [](const Scratch& s, std::string&) {
       // Two copies of one seeded golden run.
       return std::vector<std::string>{s.golden("seeded-omega-lead", "a"),
                                       s.golden("seeded-omega-lead", "b")};
     },
     "pi0hepmc: <DIR>/b: drew the same random numbers as <DIR>/a (their first events have the "
     "same energies and azimuths): one sample counted twice; give every run its own random "
     "numbers: distinct streams (pi0gen --stream K), or the counter-based generator with "
     "distinct job keys (pi0gen --seed S --job J)"},

    // The copies of SIGMA
    {"SIGMA changed in the header",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       // Changes SIGMA in the header record only, 10.54... to 11.54..., leaving dsdteta.dat on the
       // old value.
       replace_in_record(s, run, "d2sdtetadx.dat", "  DIFFERENTIAL CS", "10.54", "11.54");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: SIGMA is 11.5404761904762 in d2sdtetadx.dat but dsdteta.dat gives "
     "10.5404761904762 at TETA_C = 2.05: the copies of the run's cross-section disagree (a file "
     "was changed)"},
    {"SIGMA changed in the header and in dsdteta.dat",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("incoherent-carbon", "run");
       replace_in_record(s, run, "d2sdtetadx.dat", "  DIFFERENTIAL CS", "10.54", "11.54");
       // With the header and dsdteta.dat changed alike, only the X table's sum disagrees; its
       // value is not fixed in the message, so <NUMBER> matches it.
       replace_in_record(s, run, "dsdteta.dat", "   2.05000000000000", "10.54", "11.54");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: SIGMA is 11.5404761904762 in d2sdtetadx.dat but its X table gives "
     "<NUMBER> (d2s/dXdteta summed, times DX): the copies of the run's cross-section disagree (a "
     "file was changed)"},

    // Inputs that are not regular files
    {"events.dat a named pipe",
     [](const Scratch& s, std::string&) { return pipe_in_place_of(s, "events.dat"); },
     "pi0hepmc: <DIR>/run: events.dat is a named pipe, not a regular file"},
    {"d2sdtetadx.dat a named pipe",
     [](const Scratch& s, std::string&) { return pipe_in_place_of(s, "d2sdtetadx.dat"); },
     "pi0hepmc: <DIR>/run: d2sdtetadx.dat is a named pipe, not a regular file"},
    {"dsdteta.dat a named pipe",
     [](const Scratch& s, std::string&) { return pipe_in_place_of(s, "dsdteta.dat"); },
     "pi0hepmc: <DIR>/run: dsdteta.dat is a named pipe, not a regular file"},
    {"in.dat a named pipe",
     [](const Scratch& s, std::string&) { return pipe_in_place_of(s, "in.dat"); },
     "pi0hepmc: <DIR>/run: in.dat is a named pipe, not a regular file"},
    {"events.dat a directory",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       fs::remove(run + "/events.dat");
       // A directory named events.dat in place of the file.
       fs::create_directory(run + "/events.dat");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: events.dat is a directory, not a file"},

    // A run card that is not the card of the results
    {"in.dat with another DX",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       // DX 0.02 on the card against a table made with 0.05.
       write_file(run + "/in.dat", run_card("200", "2", "1", "1.3", "0.05", "0.02"));
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: in.dat has DX 0.02, which does not give the X table of "
     "d2sdtetadx.dat: not the card of this run"},
    {"in.dat at another angle",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       // TETA 2.6 lies in the 2.75 degree bin, the results in the 1.25 one.
       write_file(run + "/in.dat", run_card("200", "2", "1", "2.6", "0.05", "0.05"));
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: in.dat has TETA 2.6, in the angle bin at 2.75 degrees, but the "
     "results are at 1.25: not the card of this run"},
    {"in.dat not a card",
     [](const Scratch& s, std::string&) {
       std::string run = s.golden("omega-carbon", "run");
       // Two lines only, not a card pi0gen reads.
       write_file(run + "/in.dat", "200\n2\n");
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run: in.dat is not a run card that pi0gen reads (it stops with diagnostic "
     "24)"},

    // The output
    {"output naming an input file",
     [](const Scratch& s, std::string& output) {
       std::string run = s.golden("omega-lead", "run");
       // setup moves the output onto an input, so the test also checks that file's bytes stay
       // unchanged.
       output = run + "/events.dat";
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run/events.dat: is <DIR>/run/events.dat, a file of a run to export"},
    {"output naming the run card",
     [](const Scratch& s, std::string& output) {
       std::string run = s.golden("omega-carbon", "run");
       write_file(run + "/in.dat", run_card("200", "2", "1", "1.3", "0.05", "0.05"));
       output = run + "/in.dat";
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run/in.dat: is <DIR>/run/in.dat, the card of a run to export"},
    {"output naming a table beside a run",
     [](const Scratch& s, std::string& output) {
       std::string run = s.golden("incoherent-carbon", "run");
       // A table file placed beside the run and named as the output.
       write_file(run + "/NIC.dat", "a table\r\n");
       output = run + "/NIC.dat";
       return std::vector<std::string>{run};
     },
     "pi0hepmc: <DIR>/run/NIC.dat: is <DIR>/run/NIC.dat, a table of a run to export"},
    {"output naming the manifest of a scan",
     [](const Scratch& s, std::string& output) {
       // A scan of one counter-based job; the output names its manifest.json.
       ScanBuilder scan(s.sub("scan"), 1, 1, "0.9", "0.01", 5);
       scan.add_counter_job("theta-1.05", "1.05", 11, 40, 0, 40);
       scan.write_manifest();
       output = scan.root() + "/manifest.json";
       return std::vector<std::string>{scan.root()};
     },
     "pi0hepmc: <DIR>/scan/manifest.json: is <DIR>/scan/manifest.json, the manifest of a scan to "
     "export"},
    {"output in a directory that does not exist",
     [](const Scratch& s, std::string& output) {
       // A missing parent directory; the message carries the system's reason.
       output = s.sub("nowhere/events.hepmc");
       return std::vector<std::string>{s.golden("omega-lead", "run")};
     },
     "pi0hepmc: <DIR>/nowhere/events.hepmc: cannot be created (No such file or directory)"},
};

// Every refusal: its one-line message, exit status 1, nothing on standard
// output, no output file and no temporary file left, the inputs untouched.
class HepmcRefusals : public ::testing::TestWithParam<Refusal> {};

// A test name of the case's words: "missing events.dat" gives
// "MissingEventsDat".
std::string refusal_id(const ::testing::TestParamInfo<Refusal>& info) {
  // Keeps letters and digits, upper-casing each that opens the name or follows another character:
  // "a part's task: events.dat cut short by whole records" gives
  // "APartSTaskEventsDatCutShortByWholeRecords". The unsigned char cast keeps isalnum and toupper
  // defined for bytes above 127. Case names must stay distinct after this, since googletest needs
  // distinct test names.
  std::string id;
  bool word_start = true;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    const bool alphanumeric = std::isalnum(static_cast<unsigned char>(*c)) != 0;
    if (alphanumeric) id += word_start ? static_cast<char>(std::toupper(*c)) : *c;
    word_start = !alphanumeric;
  }
  return id;
}

// Whether `message` is `expected`, a number standing where it says <NUMBER>.
bool matches(const std::string& message, const std::string& expected) {
  // Only the first <NUMBER> is a wildcard; 8 is its length. The size check comes first, so the
  // suffix comparison and the substr below cannot start before the message. The middle must be
  // non-empty and parsed whole by strtod: "gives 12.5 (d2s" matches, "gives 12.5x (d2s" does not.
  const size_t wildcard = expected.find("<NUMBER>");
  if (wildcard == std::string::npos) return message == expected;
  const std::string before = expected.substr(0, wildcard);
  const std::string after = expected.substr(wildcard + 8);
  if (message.size() < before.size() + after.size() || message.rfind(before, 0) != 0 ||
      message.compare(message.size() - after.size(), after.size(), after) != 0)
    return false;
  const std::string number =
      message.substr(before.size(), message.size() - before.size() - after.size());
  char* end = nullptr;
  std::strtod(number.c_str(), &end);
  return !number.empty() && end == number.c_str() + number.size();
}

TEST_P(HepmcRefusals, EachWithItsMessageAndNoOutput) {
  const Refusal& refusal = GetParam();
  Scratch scratch;
  WorkDir out;
  std::string output = out.file_path("sample.hepmc");
  // setup may move the output outside out, onto a file of the inputs.
  std::vector<std::string> directories = refusal.setup(scratch, output);
  // An output inside out does not exist yet; one elsewhere names an input file, whose bytes are
  // kept to compare after the refused export.
  std::string before = output.rfind(out.path(), 0) == 0 ? "" : read_file(output);
  std::vector<std::string> arguments{"--quiet", "-o", output};
  arguments.insert(arguments.end(), directories.begin(), directories.end());
  // Standard output goes to a file in out; it is removed after its check, so out must otherwise be
  // empty.
  Outcome exported = pi0hepmc(arguments, out.file_path("stdout"));

  std::string message = exported.standard_error;
  // Replaces every occurrence of the scratch root, including those inside an output path under it.
  for (size_t at; (at = message.find(scratch.path())) != std::string::npos;)
    message.replace(at, scratch.path().size(), "<DIR>");
  // The whole of standard error must be the one message and its newline.
  EXPECT_TRUE(matches(message, refusal.message + "\n")) << message;
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_EQ(read_file(out.file_path("stdout")), "");
  fs::remove(out.file_path("stdout"));
  // Neither the output nor a temporary file may be left in out.
  EXPECT_TRUE(fs::is_empty(out.path())) << "something left in the output directory";
  if (!before.empty()) {
    EXPECT_TRUE(read_file(output) == before) << "an input file changed";
  }
  // The temporary file's name starts with a dot, as the ".sample.hepmc." pattern in the signal
  // test shows, so no dot-file may stay anywhere in the scratch tree, where outputs beside inputs
  // are made.
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.empty() || name[0] != '.') << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HepmcRefusals, ::testing::ValuesIn(kRefusals), refusal_id);

// With standard output as the output a refusal writes nothing there either.
TEST(HepmcRefusalOutput, NothingOnStandardOutput) {
  Scratch scratch;
  std::string run = scratch.golden("incoherent-carbon", "run");
  // pop_back drops the last event, so the table counts one more event than events.dat holds; with
  // no -o the output would be standard output.
  scratch.edit(run, "events.dat", [](auto& records) { records.pop_back(); });
  WorkDir out;
  Outcome exported = pi0hepmc({run}, out.file_path("stdout"));
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_NE(exported.standard_error.find("the run did not finish"), std::string::npos);
  EXPECT_EQ(read_file(out.file_path("stdout")), "");
}

// ---------------------------------------------------------------------------
// The output file

TEST(HepmcOutput, AnExistingFileIsReplacedOnlyBySuccess) {
  WorkDir out;
  std::string output = out.file_path("sample.hepmc");
  // An earlier output with mode 0640, which a successful export must keep.
  write_file(output, "earlier sample\n");
  chmod(output.c_str(), 0640);
  Scratch scratch;
  std::string broken = scratch.golden("omega-lead", "broken");
  fs::remove(broken + "/dsdteta.dat");
  // A run without dsdteta.dat is refused, and the earlier file must stay as it was.
  Outcome refused = pi0hepmc({"-o", output, broken});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(read_file(output), "earlier sample\n");

  Outcome exported = pi0hepmc({"-o", output, golden_dir("omega-lead")});
  EXPECT_EQ(exported.exit_status, 0) << exported.standard_error;
  // The new file must begin with the HepMC3 header line, showing that it replaced the earlier one.
  EXPECT_EQ(read_file(output).rfind("HepMC::Version", 0), 0u);
  struct stat info {};
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  // The permission bits of the replaced file are kept.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Only the output remains in out: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

// SIGTERM during the export removes the temporary file and leaves no output.
// The export of the 10^5 events of the large run takes a good part of a
// second after its temporary file appears; the signal comes as soon as it
// is seen.
TEST_F(HepmcLargeRun, TerminationSignalRemovesTheTemporaryFile) {
  WorkDir out;
  std::string output = out.file_path("sample.hepmc");
  // The third argument sends the exporter's standard output to /dev/null.
  Child started = start_program(PI0HEPMC_PATH, {"-o", output, run_->path()}, "/dev/null");
  bool temporary_seen = false;
  // Polls every millisecond for a name beginning ".sample.hepmc.", the exporter's temporary beside
  // the output; the loop also ends if the exporter finishes first, which makes the check below
  // fail.
  while (!temporary_seen && !started.has_ended()) {
    for (const auto& entry : fs::directory_iterator(out.path()))
      temporary_seen =
          temporary_seen || entry.path().filename().string().rfind(".sample.hepmc.", 0) == 0;
    if (!temporary_seen) usleep(1000);
  }
  EXPECT_TRUE(temporary_seen);
  // Sent as soon as the temporary is seen, while the export is still writing.
  kill(started.pid(), SIGTERM);
  Outcome stopped = started.wait();
  // The outcome must report an end by SIGTERM itself rather than an exit status, and out must then
  // hold nothing.
  EXPECT_EQ(stopped.signal, SIGTERM) << stopped.standard_error;
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A run that changes between its check and the export stops the export with
// a message, and what went to the output does not end like a complete
// listing. The output is a named pipe that this test reads only once the
// exporter has filled it: the exporter then waits in a write, with the
// first events read, while events.dat is cut to half its events.
TEST(HepmcOutput, ARunChangedDuringTheExportLeavesNoCompleteListing) {
  // Ignores SIGPIPE in this process, so a write to a pipe whose reader is gone gives an error
  // instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  // 20000 events; the kept records are the 8 before the events and the first 10000, half, whose CR
  // LF text length is where the file will be cut.
  auto run = pi0gen_run(2, 1, run_card("20000", "2", "1", "1.3", "0.05", "0.05"));
  std::vector<std::string> records = records_of(run->read("events.dat"));
  records.resize(8 + 10000);
  WorkDir out;
  const std::string fifo = out.file_path("events.hepmc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The exporter's output is the pipe, so it can write only as fast as this test reads.
  Child started = start_program(PI0HEPMC_PATH, {"--quiet", "-o", fifo, run->path()}, "/dev/null");
  int fd = -1;
  while ((fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) < 0 && !started.has_ended()) usleep(1000);
  ASSERT_GE(fd, 0);
  // The exporter waits in a write once the pipe is full: it sleeps, and the
  // bytes in the pipe stop growing.
  auto sleeping = [&] {
    // In /proc/PID/stat the state letter follows the ") " that closes the command name; rfind
    // takes the last ')' since the name may itself hold one. 'S' is an interruptible sleep.
    std::string stat = read_file("/proc/" + std::to_string(started.pid()) + "/stat");
    const size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.size() > after_name + 2 &&
           stat[after_name + 2] == 'S';
  };
  // Every 50 ms reads how many bytes wait in the pipe (FIONREAD). It stops once that count is
  // positive, unchanged since the last look, and the exporter sleeps: the pipe is full and the
  // exporter is blocked writing to it. before starts at -2 so the first look never matches.
  for (int waiting = -1, before = -2; !started.has_ended();) {
    if (ioctl(fd, FIONREAD, &waiting) != 0) break;
    if (waiting > 0 && waiting == before && sleeping()) break;
    before = waiting;
    usleep(50000);
  }
  // The same file, cut: the exporter's open events.dat ends early.
  ASSERT_EQ(
      truncate(run->file_path("events.dat").c_str(), static_cast<off_t>(crlf(records).size())), 0);
  // Clears O_NONBLOCK: reads now wait for data, and read returns 0 once the exporter has closed
  // its end.
  fcntl(fd, F_SETFL, 0);
  std::string received;
  char block[65536];
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;)
    received.append(block, static_cast<size_t>(got));
  close(fd);
  Outcome finished = started.wait();
  // The message sets the 10000 events found against the 20000 the table counts.
  EXPECT_EQ(finished.exit_status, 1);
  EXPECT_EQ(finished.standard_error,
            "pi0hepmc: " + run->path() +
                ": events.dat ends after 10000 event records, but the X table of "
                "d2sdtetadx.dat counts 20000: the run did not finish\n");
  // More than one 64 KiB block arrived, yet no END_EVENT_LISTING line: the partial output does not
  // end like a finished listing.
  EXPECT_GT(received.size(), 65536u);
  EXPECT_EQ(received.find("END_EVENT_LISTING"), std::string::npos);
}

// A write that the system refuses names the system's reason: a full disk
// (a device where every write fails so), a file size limit.
struct FullOutput {
  // Test name suffix.
  const char* id;
  bool device;  // the full device as the output; otherwise a file under a size limit
  // The system's error text expected in the parentheses of the message.
  const char* reason;
};

class HepmcFullOutput : public ::testing::TestWithParam<FullOutput> {};

TEST_P(HepmcFullOutput, MessageNamesTheReason) {
  const FullOutput& c = GetParam();
  WorkDir out;
  std::unique_ptr<FullDevice> full;
  std::string output = out.file_path("sample.hepmc");
  ProcessOptions options;
  if (c.device) {
    // A FullDevice made inside out; its path replaces the output file.
    full = std::make_unique<FullDevice>(out);
    output = full->path();
  } else {
    // A 20000-byte file size limit, smaller than the omega-carbon export must write. A write past
    // the limit raises SIGXFSZ, which by default ends the process; ignoring it makes the write
    // fail with EFBIG instead.
    options.file_size_limit = 20000;
    options.ignored_signals = {SIGXFSZ};
  }
  options.arguments = {"--quiet", "-o", output, golden_dir("omega-carbon")};
  // run takes the options whole: the arguments plus, for the file case, the limit and the ignored
  // signal.
  Outcome exported = run(PI0HEPMC_PATH, options);
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_EQ(exported.standard_error,
            "pi0hepmc: " + output + ": cannot be written (" + c.reason + ")\n");
  // Only the file case can require out to be empty; in the device case the device itself lives in
  // out.
  if (!c.device) {
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HepmcFullOutput,
                         ::testing::Values(FullOutput{"FullDisk", true, "No space left on device"},
                                           FullOutput{"FileSizeLimit", false, "File too large"}),
                         [](const ::testing::TestParamInfo<FullOutput>& info) {
                           return std::string(info.param.id);
                         });

// ---------------------------------------------------------------------------
// Command line

TEST(HepmcCommandLine, UsageErrorsHelpAndVersion) {
  WorkDir out;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standard_error;
  };
  // Follows each usage error on standard error, and opens --help's standard output.
  const std::string usage =
      "usage: pi0hepmc [--hepmc2] [-o FILE] [--parts N [--part K]] [--workers W] [--seed S]\n"
      "                [--run-order] [--bin-centres] [--quiet] DIR...\n";
  // Each case: the arguments, the exit status (2 for a usage error, 0 for --help and --version)
  // and the exact standard error. 18446744073709551616 is 2^64, one past the largest seed the
  // message allows.
  const Case cases[] = {
      {{}, 2, "pi0hepmc: no run or scan directory given\n" + usage},
      {{"--seed", "x", "d"},
       2,
       "pi0hepmc: --seed needs a whole number from 0 to 18446744073709551615, not 'x'\n" + usage},
      {{"--seed", "18446744073709551616", "d"},
       2,
       "pi0hepmc: --seed needs a whole number from 0 to 18446744073709551615, not "
       "'18446744073709551616'\n" +
           usage},
      {{"--seed", "1", "--seed", "2", "d"}, 2, "pi0hepmc: --seed given twice\n" + usage},
      {{"--parts", "2", "d"},
       2,
       "pi0hepmc: --parts needs -o FILE, the name its parts' names are made from\n" + usage},
      {{"--hepmc3", "x"}, 2, "pi0hepmc: unknown option '--hepmc3'\n" + usage},
      {{"x", "-o"}, 2, "pi0hepmc: -o needs a file name\n" + usage},
      {{"-o", "a", "-o", "b", "x"}, 2, "pi0hepmc: -o given twice\n" + usage},
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    // Traced by the first argument, or "(none)" for the empty command line.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    Outcome result = pi0hepmc(c.arguments, out.file_path("stdout"));
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.standard_error, c.standard_error);
    std::string printed = read_file(out.file_path("stdout"));
    // --version prints the name and version; --help starts with the usage text on standard output;
    // a usage error prints nothing there.
    if (c.arguments == std::vector<std::string>{"--version"})
      EXPECT_EQ(printed, std::string("pi0hepmc ") + PI0HEPMC_VERSION + "\n");
    else if (c.status == 0)
      EXPECT_EQ(printed.rfind(usage, 0), 0u) << printed;
    else
      EXPECT_EQ(printed, "");
  }
}

}  // namespace
}  // namespace pi0test
