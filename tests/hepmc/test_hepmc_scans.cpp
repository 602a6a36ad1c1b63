// Scan directories as input: every job of a scan from its manifest, its
// result files checked against the recorded sizes and checksums, its random
// numbers in the run information; parts of one bin combine as one bin; a
// scan that is not complete is refused, naming its jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pi0hepmc/manifest_schema.h"
#include "tests/fixtures.h"
#include "tests/hepmc/export_testing.h"

namespace pi0test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Exports `arguments` to out/scan.hepmc and reads it back.
std::shared_ptr<HepMC3::GenRunInfo> export_and_read(const WorkDir& out,
                                                    std::vector<std::string> arguments,
                                                    std::vector<double>* weights = nullptr,
                                                    std::vector<double>* polar = nullptr) {
  // The output options go in front of the caller's arguments, so the directories stay last;
  // --quiet matters because the next lines expect standard error to be empty, and any message
  // there fails the test.
  arguments.insert(arguments.begin(), {"--quiet", "-o", out.file_path("scan.hepmc")});
  Outcome exported = pi0hepmc(arguments);
  EXPECT_EQ(exported.exit_status, 0) << exported.standard_error;
  EXPECT_EQ(exported.standard_error, "");
  // Both vectors are filled in the same per-event callback, so weights[i] and polar[i] belong to
  // the same event. Only the first weight of each event is kept.
  return read_back(Format::kHepMC3, out.file_path("scan.hepmc"), [&](const auto& event) {
    if (weights) weights->push_back(event.weights().front());
    const auto& p = pion_of(event);
    if (polar) polar->push_back(polar_degrees(p.px(), p.py(), p.pz()));
  });
}

// A carbon scan under seed 42: three bins, the middle one cut into three
// parts of one job as pi0scan --max-events-per-job does.
TEST(HepmcScan, SeedsAndJobsInTheRunInformationPartsAsOneBin) {
  // Each add_counter_job names the job, gives its angle, slot, NEVENT, first event and event
  // count. The three parts share angle 1.05, slot 11 and NEVENT 900, and their ranges 0–299,
  // 300–599 and 600–899 cover the bin once, without overlap.
  WorkDir root;
  ScanBuilder scan(root.file_path("scan"), 1, 1, "0.9", "0.01", 42);
  scan.add_counter_job("theta-0.55", "0.55", 6, 400, 0, 400);
  scan.add_counter_job("theta-1.05-part-1-of-3", "1.05", 11, 900, 0, 300);
  scan.add_counter_job("theta-1.05-part-2-of-3", "1.05", 11, 900, 300, 300);
  scan.add_counter_job("theta-1.05-part-3-of-3", "1.05", 11, 900, 600, 300);
  scan.add_counter_job("theta-2.05", "2.05", 21, 200, 0, 200);
  scan.write_manifest();

  WorkDir out;
  std::vector<double> weights;
  std::vector<double> polar;
  auto info = export_and_read(out, {scan.root()}, &weights, &polar);
  ASSERT_TRUE(info != nullptr);
  // 400 + 900 + 200 = 1500 events. The five jobs count as five runs, but only as three bins.
  EXPECT_EQ(weights.size(), 1500u);
  EXPECT_EQ(info->attribute_as_string("runs"), "5");
  EXPECT_EQ(info->attribute_as_string("bins"), "3");
  EXPECT_EQ(info->attribute_as_string("scans"), "1");
  EXPECT_EQ(info->attribute_as_string("scan1.directory"), scan.root());
  // The definition travels as a JSON string, so it is parsed again and compared as JSON rather
  // than as text.
  EXPECT_EQ(Json::parse(info->attribute_as_string("scan1.definition")),
            scan.manifest()[std::string("definition")]);
  EXPECT_EQ(info->attribute_as_string("scan1.left_out_bins"), "0");

  // The parts of the middle bin: one bin, its cross-section once, all its
  // events.
  const RunHeader middle = run_header(scan.job_dir("theta-1.05-part-2-of-3"));
  // Runs are numbered in order of angle, then first event: run1 is theta-0.55, runs 2–4 are the
  // parts, run5 is theta-2.05. NEVENT is the bin's whole 900, not a part's 300.
  EXPECT_EQ(info->attribute_as_string("bin2.runs"), "2 3 4");
  EXPECT_EQ(info->attribute_as_string("bin2.NEVENT"), "900");
  // The parts share one bin, so the header of any one part gives the bin's cross-section.
  EXPECT_EQ(attribute_number(*info, "bin2.cross_section_pb"), bin_sigma_pb(middle));
  double total = 0;
  // Only one part stands for the middle bin, so its cross-section enters the total once; adding
  // all three parts would count it three times.
  for (const char* job : {"theta-0.55", "theta-1.05-part-1-of-3", "theta-2.05"})
    total += bin_sigma_pb(run_header(scan.job_dir(job)));
  EXPECT_EQ(attribute_number(*info, "cross_section_pb"), total);
  // Each bin's events carry its share of the cross-section.
  std::map<int, double> weight_sums;
  for (size_t i = 0; i < weights.size(); ++i)
    weight_sums[static_cast<int>(std::floor(polar[i] / 0.1))] += weights[i];
  // The mean weight over the sample is 1, so total × (sum of the bin's weights) / 1500 is the
  // bin's share of the cross-section. The tolerance is relative to the total.
  EXPECT_NEAR(total * weight_sums[10] / 1500, bin_sigma_pb(middle), 1e-12 * total);

  // Seeds, job keys and ranges, the generator's version, in the order of
  // angle and first event.
  const std::string expected_job = std::to_string(job_key(1, 1, 11));
  EXPECT_EQ(info->attribute_as_string("run3.job_name"), "theta-1.05-part-2-of-3");
  EXPECT_EQ(info->attribute_as_string("run3.seed"), "42");
  EXPECT_EQ(info->attribute_as_string("run3.job"), expected_job);
  EXPECT_EQ(info->attribute_as_string("run3.first"), "300");
  EXPECT_EQ(info->attribute_as_string("run3.count"), "300");
  // The range in the text is first to first + count − 1: 300 + 300 − 1 = 599.
  EXPECT_EQ(info->attribute_as_string("run3.random"),
            "seed 42, job " + expected_job + ", events 300 to 599");
  EXPECT_EQ(info->attribute_as_string("run3.scan"), "1");
  EXPECT_EQ(info->attribute_as_string("run3.directory"), scan.job_dir("theta-1.05-part-2-of-3"));
  // rfind at position 0 is a prefix test; only the leading "pi0gen " is checked, not the version
  // after it.
  EXPECT_EQ(info->attribute_as_string("run1.pi0gen").rfind("pi0gen ", 0), 0u);
}

// A scan on legacy streams: the streams in the run information; a scan
// directory and a run directory in one export.
TEST(HepmcScan, StreamsInTheRunInformation) {
  WorkDir root;
  // With no seed the scan is built from stream jobs; each add_stream_job gives the name, angle,
  // NEVENT and stream.
  ScanBuilder scan(root.file_path("scan"), 2, 2, "0.9", "0.01", std::nullopt);
  scan.add_stream_job("theta-0.25", "0.25", 300, 1);
  scan.add_stream_job("theta-0.75", "0.75", 200, 2);
  scan.write_manifest();
  auto extra =
      pi0gen_run(2, 2, run_card("100", "2", "2", "1.3", "0.9", "0.01"), 0, {"--stream", "7"});
  WorkDir out;
  // The scan's two runs come first and the run directory last, so it becomes run3.
  auto info = export_and_read(out, {scan.root(), extra->path()});
  ASSERT_TRUE(info != nullptr);
  EXPECT_EQ(info->attribute_as_string("run1.stream"), "1");
  EXPECT_EQ(info->attribute_as_string("run2.random"), "stream 2");
  // A run directory records none: its stream is found from its events.
  EXPECT_EQ(info->attribute_as_string("run3.random"), "stream 7, found from its events");
  EXPECT_EQ(info->attribute_as_string("run3.stream"), "7");
  EXPECT_EQ(info->attribute_as_string("run3.directory"), extra->path());
  // 300 + 200 + 100 events over all three runs.
  EXPECT_EQ(info->attribute_as_string("NEVENT"), "600");
}

// A lead scan of few events, the last bin of zero cross-section left out as
// pi0scan leaves it: every bin of positive cross-section is exported, even
// with one event, and the sample carries the scan's whole cross-section.
TEST(HepmcScan, FewEventsEveryBinWithItsCrossSection) {
  WorkDir root;
  ScanBuilder scan(root.file_path("scan"), 1, 2, "0.9", "0.01", 3);
  // The fixture's lead table with nothing in the last bin (4.5 to 5 degrees).
  scan.use_table("NIPb.dat", table(430, [](int r) { return r > 387 ? 0.0 : nipb_value(r); }));
  const int events[] = {1, 1, 2, 1, 3, 5, 8, 1, 2};
  double total = 0;
  // Bin b gets angle (b − 1) / 2 plus .25 or .75, so b = 1 gives "0.25", b = 2 gives "0.75" and b
  // = 9 gives "4.25". The event counts add up to 24.
  for (int b = 1; b <= 9; ++b) {
    const std::string teta = std::to_string((b - 1) / 2) + (b % 2 == 1 ? ".25" : ".75");
    const std::string name = "theta-" + teta;
    scan.add_counter_job(name, teta, b, events[b - 1], 0, static_cast<uint64_t>(events[b - 1]));
    total += bin_sigma_pb(run_header(scan.job_dir(name)));
  }
  // The 4.75 bin has no job; it appears only as a left-out entry in the manifest.
  scan.leave_out("4.75", "zero cross-section");
  scan.write_manifest();

  WorkDir out;
  std::vector<double> weights;
  auto info = export_and_read(out, {scan.root()}, &weights);
  ASSERT_TRUE(info != nullptr);
  EXPECT_EQ(weights.size(), 24u);
  EXPECT_EQ(info->attribute_as_string("bins"), "9");
  EXPECT_EQ(attribute_number(*info, "cross_section_pb"), total);
  double sum = 0;
  for (double w : weights) sum += w;
  // The weights sum to the event count, 24, so the sample as a whole carries exactly the scan's
  // total cross-section.
  EXPECT_NEAR(sum, 24.0, 1e-12);
  EXPECT_EQ(info->attribute_as_string("scan1.left_out_bins"), "1");
  // The left-out bins are stored as a JSON array of records, each naming its theta.
  const Json left_out = Json::parse(info->attribute_as_string("scan1.left_out"));
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0][std::string("theta")], "4.75");
}

// ---------------------------------------------------------------------------
// Scans that are refused

struct ScanRefusal {
  // The id becomes the suffix of the test's name.
  const char* id;
  // Changes the finished scan (three done jobs of carbon under seed 9).
  std::function<void(ScanBuilder&)> change;
  std::string message;  // "<SCAN>" stands for the scan directory
};

// record gives a job's manifest entry to change in place. Such edits reach the file only when
// write_manifest runs after the change.
void set_status(ScanBuilder& scan, const std::string& name, const std::string& status) {
  scan.record(name)[std::string("status")] = status;
}

const ScanRefusal kScanRefusals[] = {
    {"FailedJob", [](ScanBuilder& scan) { set_status(scan, "theta-0.35", "failed"); },
     "pi0hepmc: <SCAN>: 1 of its 3 jobs are not done: theta-0.35 (failed); finish the scan (run "
     "pi0scan on it again) before the export"},
    {"UnfinishedAndFailedJobs",
     [](ScanBuilder& scan) {
       set_status(scan, "theta-0.15", "submitted");
       set_status(scan, "theta-0.55", "failed");
     },
     "pi0hepmc: <SCAN>: 2 of its 3 jobs are not done: theta-0.15 (submitted), theta-0.55 "
     "(failed); finish the scan (run pi0scan on it again) before the export"},
    {"MissingJobFolder", [](ScanBuilder& scan) { fs::remove_all(scan.job_dir("theta-0.35")); },
     "pi0hepmc: <SCAN>: 1 of its 3 jobs are not done: theta-0.35 (missing its folder); finish "
     "the scan (run pi0scan on it again) before the export"},
    {"MissingResultFile",
     [](ScanBuilder& scan) { fs::remove(scan.job_dir("theta-0.55") + "/dsdteta.dat"); },
     "pi0hepmc: <SCAN>: 1 of its 3 jobs are not done: theta-0.55 (missing dsdteta.dat); finish "
     "the scan (run pi0scan on it again) before the export"},
    {"ResultFileOfAnotherSize",
     [](ScanBuilder& scan) {
       // Appending one byte makes the file recorded + 1 bytes long, which is what <SIZE> is
       // replaced with below.
       const std::string path = scan.job_dir("theta-0.15") + "/events.dat";
       write_file(path, read_file(path) + "x");
     },
     "pi0hepmc: <SCAN>/jobs/theta-0.15: events.dat has <SIZE> bytes, but the scan's manifest "
     "records <RECORDED>: it changed after the job ended; run the job again"},
    {"ResultFileOfAnotherChecksum",
     [](ScanBuilder& scan) {
       const std::string path = scan.job_dir("theta-0.35") + "/d2sdtetadx.dat";
       std::string text = read_file(path);
       // One character near the end is switched between '1' and '2'. The size stays the same, so
       // only the checksum comparison can catch the change.
       text[text.size() - 5] = text[text.size() - 5] == '1' ? '2' : '1';
       write_file(path, text);
     },
     "pi0hepmc: <SCAN>/jobs/theta-0.35: d2sdtetadx.dat does not have the SHA-256 checksum that "
     "the scan's manifest records: it changed after the job ended; run the job again"},
    {"TheSamePartTwice",
     [](ScanBuilder& scan) {
       // The duplicate copies the record, the definition entry at index 1 (theta-0.35, the second
       // job added) and the job folder. Its files then match their checksums, and only the
       // repeated seed, job and event range remain to be found.
       Json copy = scan.record("theta-0.35");
       copy[std::string("name")] = "theta-0.35-again";
       scan.manifest()[std::string("jobs")]["theta-0.35-again"] = copy;
       Json defined = scan.manifest()["definition"]["jobs"][1];
       defined["name"] = "theta-0.35-again";
       scan.manifest()["definition"]["jobs"].push_back(defined);
       fs::copy(scan.job_dir("theta-0.35"), scan.job_dir("theta-0.35-again"));
     },
     "pi0hepmc: <SCAN>/jobs/theta-0.35-again: draws the same random numbers (seed 9, job "
     "1103806595076, events 0 to 99) as <SCAN>/jobs/theta-0.35 (seed 9, job 1103806595076, "
     "events 0 to 99): one sample counted twice; give every run its own random numbers: "
     "distinct streams (pi0gen --stream K), or the counter-based generator with distinct job "
     "keys (pi0gen --seed S --job J)"},
    {"AnotherFormat", [](ScanBuilder& scan) { scan.manifest()[std::string("format")] = 1; },
     "pi0hepmc: <SCAN>: manifest.json has format 1; this pi0hepmc reads formats 2 and 3 (a scan "
     "made by another version of pi0scan)"},
    {"NoJobs",
     [](ScanBuilder& scan) {
       // Both the records and the definition are emptied, so the two still agree and the empty job
       // list is what gets reported.
       scan.manifest()[std::string("jobs")] = Json::object();
       scan.manifest()["definition"]["jobs"] = Json::array();
     },
     "pi0hepmc: <SCAN>: manifest.json holds no jobs: there is nothing to export"},
    {"RecordOfAJobRemoved", [](ScanBuilder& scan) { scan.manifest()["jobs"].erase("theta-0.35"); },
     "pi0hepmc: <SCAN>: manifest.json jobs: no record of theta-0.35, a job of the scan's "
     "definition"},
    {"RecordOfNoJobOfTheDefinition",
     [](ScanBuilder& scan) { scan.manifest()["definition"]["jobs"].erase(0); },
     "pi0hepmc: <SCAN>: manifest.json jobs.theta-0.15: is no job of the scan's definition"},
    {"EventsAsText",
     [](ScanBuilder& scan) { scan.manifest()["definition"]["jobs"][0]["nevent"] = "3000"; },
     "pi0hepmc: <SCAN>: manifest.json definition.jobs[0].nevent: is a string, not an integer"},
    {"XminAsAList",
     [](ScanBuilder& scan) { scan.manifest()["definition"]["xmin"] = Json::array({1}); },
     "pi0hepmc: <SCAN>: manifest.json definition.xmin: is an array, not a string"},
    {"ChecksumNotHex",
     [](ScanBuilder& scan) {
       scan.record("theta-0.15")[std::string("files")]["events.dat"][std::string("sha256")] = "abc";
     },
     "pi0hepmc: <SCAN>: manifest.json jobs.theta-0.15.files.events.dat.sha256: \"abc\" is not 64 "
     "hexadecimal digits"},
};

class HepmcScanRefusals : public ::testing::TestWithParam<ScanRefusal> {};

TEST_P(HepmcScanRefusals, NamedWithNothingWritten) {
  const ScanRefusal& refusal = GetParam();
  WorkDir root;
  // Three done jobs of 100 events each under seed 9, each case changing one thing.
  ScanBuilder scan(root.file_path("scan"), 1, 1, "0.9", "0.01", 9);
  for (const char* teta : {"0.15", "0.35", "0.55"})
    scan.add_counter_job(std::string("theta-") + teta, teta,
                         static_cast<int>(std::lround(std::strtod(teta, nullptr) * 10 + 0.5)), 100,
                         0, 100);
  // The size is read before the change, so <RECORDED> is the manifest's value and <SIZE> is one
  // more than it.
  const uint64_t recorded =
      scan.record("theta-0.15")[std::string("files")]["events.dat"][std::string("size")];
  refusal.change(scan);
  scan.write_manifest();

  WorkDir out;
  // Standard output goes to a file inside out. It is removed before the emptiness check, which
  // then shows that no scan.hepmc was written.
  Outcome exported = pi0hepmc({"--quiet", "-o", out.file_path("scan.hepmc"), scan.root()},
                              out.file_path("stdout"));
  std::string expected = refusal.message + "\n";
  auto replace = [&](const std::string& what, const std::string& with) {
    // Every occurrence is replaced, since <SCAN> appears twice in TheSamePartTwice. The search
    // restarts at the start, so it ends only because the replacement text never holds the
    // placeholder.
    for (size_t at; (at = expected.find(what)) != std::string::npos;)
      expected.replace(at, what.size(), with);
  };
  replace("<SCAN>", scan.root());
  replace("<SIZE>", std::to_string(recorded + 1));
  replace("<RECORDED>", std::to_string(recorded));
  // A refusal is one exact line on standard error and exit status 1.
  EXPECT_EQ(exported.standard_error, expected);
  EXPECT_EQ(exported.exit_status, 1);
  fs::remove(out.file_path("stdout"));
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Each case's id becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, HepmcScanRefusals, ::testing::ValuesIn(kScanRefusals),
                         [](const ::testing::TestParamInfo<ScanRefusal>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace pi0test
