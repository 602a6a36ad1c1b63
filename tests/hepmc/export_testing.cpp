#include "tests/hepmc/export_testing.h"

#include <HepMC3/ReaderAscii.h>
#include <HepMC3/ReaderAsciiHepMC2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "pi0hepmc/manifest_schema.h"
#include "tests/fixtures.h"
#include "xsec/pairs.h"

namespace pi0test {

namespace fs = std::filesystem;
namespace layout = pi0hepmc::manifest_schema;
using Json = nlohmann::ordered_json;

Child start_program(const char* program, const std::vector<std::string>& arguments,
                    const std::string& output, const std::string& asan_extra) {
  ProcessOptions options;
  options.arguments = arguments;
  options.standard_output = Stream::file(output);
  options.extra_asan_options = asan_extra;
  return start(program, options);
}

Outcome pi0hepmc(const std::vector<std::string>& arguments, const std::string& output,
                 const std::string& asan_extra) {
  return start_program(PI0HEPMC_PATH, arguments, output, asan_extra).wait();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string golden_dir(const std::string& name) {
  return std::string(PI0GEN_SOURCE_DIR) + "/tests/golden/" + name;
}

std::unique_ptr<WorkDir> pi0gen_run(int iproc, int itarget, const std::string& card,
                                    int expected_status,
                                    const std::vector<std::string>& arguments) {
  auto dir = std::make_unique<WorkDir>();
  write_tables(*dir, iproc, itarget);
  dir->write("in.dat", card);
  dir->create_result_files();
  RunResult result = dir->run(with_arguments(arguments));
  EXPECT_EQ(result.exit_status, expected_status) << card << result.standard_error;
  return dir;
}

std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> records;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    records.push_back(text.substr(at, end - at));
  return records;
}

std::vector<Record> event_records(const std::string& events_dat) {
  std::vector<std::string> records = records_of(events_dat);
  std::vector<Record> events;
  for (size_t i = 8; i < records.size(); ++i) {
    Record record{};
    const char* at = records[i].c_str();
    for (float& value : record) {
      char* end = nullptr;
      value = std::strtof(at, &end);
      if (end == at) throw std::runtime_error("not an event record: " + records[i]);
      at = end;
    }
    events.push_back(record);
  }
  return events;
}

namespace {

// The number after `label` in a result file's text, by strtod.
double header_value(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("no " + label);
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

template <class Reader>
std::shared_ptr<HepMC3::GenRunInfo> read_with(
    const std::string& path, const std::function<void(const HepMC3::GenEvent&)>& each) {
  Reader reader(path);
  HepMC3::GenEvent event;
  while (!reader.failed()) {
    reader.read_event(event);
    if (reader.failed()) break;
    each(event);
  }
  return reader.run_info();
}

}  // namespace

RunHeader run_header(const std::string& directory) {
  std::string text = read_file(directory + "/d2sdtetadx.dat");
  return {header_value(text, "DIFFERENTIAL CS (MICROB/RAD):"),
          header_value(text, "ANGULAR INTERVAL (+/-):"),
          header_value(text, "PION POLAR ANGLE (DEG.):")};
}

double bin_sigma_pb(const RunHeader& header) {
  return header.sigma * 2 * header.dteta * std::numbers::pi / 180 * 1e6;
}

std::string sha256sum(const std::string& path) {
  ProcessOptions options;
  options.arguments = {path};
  Outcome summed = run("sha256sum", options);
  if (summed.exit_status != 0 || summed.standard_output.size() < 64)
    throw std::runtime_error("sha256sum failed on " + path);
  return summed.standard_output.substr(0, 64);
}

std::shared_ptr<HepMC3::GenRunInfo> read_back(
    Format format, const std::string& path,
    const std::function<void(const HepMC3::GenEvent&)>& each) {
  if (format == Format::kHepMC2) return read_with<HepMC3::ReaderAsciiHepMC2>(path, each);
  return read_with<HepMC3::ReaderAscii>(path, each);
}

const HepMC3::FourVector& pion_of(const HepMC3::GenEvent& event) {
  return event.vertices().front()->particles_out().front()->momentum();
}

double polar_degrees(double px, double py, double pz) {
  return std::atan2(std::hypot(px, py), pz) * 180 / std::numbers::pi;
}

double azimuth(double px, double py) {
  return std::atan2(py, px);
}

double azimuth_distance(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 2 * std::numbers::pi);
  return d > std::numbers::pi ? 2 * std::numbers::pi - d : d;
}

double attribute_number(const HepMC3::GenRunInfo& info, const std::string& name) {
  const std::string text = info.attribute_as_string(name);
  if (text.empty()) throw std::runtime_error("no run attribute " + name);
  return std::strtod(text.c_str(), nullptr);
}

uint64_t job_key(int iproc, int itarget, int bin) {
  return pi0::scan_job_key(iproc, itarget, bin);
}

ScanBuilder::ScanBuilder(std::string root, int iproc, int itarget, std::string xmin, std::string dx,
                         std::optional<uint64_t> seed)
    : root_(std::move(root)),
      iproc_(iproc),
      itarget_(itarget),
      xmin_(std::move(xmin)),
      dx_(std::move(dx)),
      seed_(seed) {
  fs::create_directories(root_ + "/" + std::string(layout::kJobsFolder));
  Json random;
  if (seed) {
    random[std::string("generator")] = std::string("counter");
    random[std::string("seed")] = *seed;
  } else {
    random[std::string("generator")] = std::string("legacy");
    random["first_stream"] = 1;
    random["stream_step"] = 1;
  }
  // A definition as pi0scan writes it: the jobs are added with their records.
  Json definition;
  definition["process"] = iproc;
  definition["target"] = itarget;
  definition["tables"] = {{"folder", "/tables"}, {"mode", "link"}, {"sha256", Json::object()}};
  definition["xmin"] = xmin_;
  definition["dx"] = dx_;
  definition["events"] = {{"per_job", 1}};
  definition["random"] = random;
  definition["jobs"] = Json::array();
  manifest_["tool"] = std::string(layout::kTool);
  // Format 2, a scan of one process as pi0scan wrote it before the scans of
  // several processes: pi0hepmc reads it still (pi0scan's own format 3 is
  // exported end to end by tests/scan).
  manifest_["format"] = 2;
  manifest_["created"] = "2026-01-01T00:00:00+00:00";
  manifest_["definition"] = definition;
  manifest_["left_out"] = Json::array();
  manifest_["jobs"] = Json::object();
}

std::string ScanBuilder::job_dir(const std::string& name) const {
  return root_ + "/" + std::string(layout::kJobsFolder) + "/" + name;
}

void ScanBuilder::use_table(const std::string& name, const std::string& content) {
  tables_.emplace_back(name, content);
}

void ScanBuilder::run_job(const std::string& name, const std::string& card, int nevent,
                          const std::vector<std::string>& arguments, Json random,
                          const std::string& teta) {
  const std::string folder = job_dir(name);
  fs::create_directories(folder);
  WorkDir work;
  write_tables(work, iproc_, itarget_);
  for (const auto& [table, content] : tables_) work.write(table, content);
  work.write("in.dat", card);
  work.create_result_files();
  RunResult result = work.run(with_arguments(arguments));
  EXPECT_EQ(result.exit_status, 0) << name << ": " << result.standard_error;
  Json files;
  for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}) {
    fs::copy_file(work.file_path(file), folder + "/" + file);
    Json sums;
    sums[std::string("size")] = fs::file_size(folder + "/" + file);
    sums[std::string("sha256")] = sha256sum(folder + "/" + file);
    files[file] = sums;
  }
  fs::copy_file(work.file_path("in.dat"), folder + "/in.dat");
  ProcessOptions version_options;
  version_options.arguments = {"--version"};
  const std::string version = run(PI0GEN_PATH, version_options).standard_output;
  Json defined;
  defined["name"] = name;
  defined["theta"] = teta;
  defined["nevent"] = nevent;
  defined["random"] = random;
  manifest_["definition"]["jobs"].push_back(defined);
  manifest_["definition"]["events"]["per_job"] = nevent;
  Json record = defined;
  record["status"] = std::string(layout::kStatusDone);
  record["angles"] = Json::array({teta});
  record["card"] = card;
  record["exit_status"] = 0;
  record["pi0gen"] = version.substr(0, version.find('\n'));
  record["backend"] = "local";
  record["finished"] = "2026-01-01T00:00:00+00:00";
  record["seconds"] = 0.0;
  record["files"] = files;
  record["diagnostic"] = nullptr;
  record["warning"] = nullptr;
  record["header"] = nullptr;
  manifest_[std::string("jobs")][name] = record;
}

void ScanBuilder::add_counter_job(const std::string& name, const std::string& teta, int bin,
                                  int nevent, uint64_t first, uint64_t count) {
  const uint64_t job = job_key(iproc_, itarget_, bin);
  Json random;
  random[std::string("seed")] = *seed_;
  random[std::string("job")] = job;
  random[std::string("first")] = first;
  random[std::string("count")] = count;
  const std::string card = run_card(std::to_string(nevent), std::to_string(iproc_),
                                    std::to_string(itarget_), teta, xmin_, dx_);
  run_job(name, card, nevent,
          {"--seed", std::to_string(*seed_), "--job", std::to_string(job), "--events",
           std::to_string(first) + ":" + std::to_string(count)},
          random, teta);
}

void ScanBuilder::add_stream_job(const std::string& name, const std::string& teta, int nevent,
                                 uint64_t stream) {
  Json random;
  random[std::string("stream")] = stream;
  const std::string card = run_card(std::to_string(nevent), std::to_string(iproc_),
                                    std::to_string(itarget_), teta, xmin_, dx_);
  run_job(name, card, nevent, {"--stream", std::to_string(stream)}, random, teta);
}

void ScanBuilder::leave_out(const std::string& theta, const std::string& reason) {
  Json entry;
  entry[std::string("theta")] = theta;
  entry["reason"] = reason;
  manifest_[std::string("left_out")].push_back(entry);
}

Json& ScanBuilder::record(const std::string& name) {
  return manifest_[std::string("jobs")][name];
}

void ScanBuilder::write_manifest() const {
  write_file(root_ + "/" + std::string(layout::kManifest), manifest_.dump(1) + "\n");
}

}  // namespace pi0test
