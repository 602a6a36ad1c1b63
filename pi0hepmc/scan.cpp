/*
 * Reads the manifest of a scan directory, checks it, and turns each finished job into a RunInput.
 * read_scan reads the manifest whole and checks its tool, its format and its schema, then converts
 * it to the current form. From that form it takes the processes' XMIN and DX, the target, the
 * multinomial flag and the empty cells. It then gathers every job, refusing the scan at once if
 * any job is not done or lacks a file. Only after that does it compare each job's files with their
 * recorded sizes and checksums (check_files), and it appends the runs in one fixed order.
 */
#include "pi0hepmc/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pi0hepmc/checksum.h"
#include "pi0hepmc/export_error.h"
#include "pi0hepmc/manifest_check.h"
#include "pi0hepmc/manifest_schema.h"
#include "pi0hepmc/regular_file.h"
#include "textio/layout.h"
#include "xsec/integrals.h"

namespace pi0hepmc {
namespace {

using Json = nlohmann::ordered_json;

// A manifest holds a record per job; a million jobs would be far beyond
// any scan, and the file is read whole.
constexpr size_t kManifestLimit = size_t{1} << 28;

// Jobs named in one refusal; the rest are counted.
constexpr size_t kNamedJobs = 10;

// A refusal of the scan for what its manifest holds.
[[noreturn]] void refuse_manifest(const std::string& directory, const std::string& what) {
  // Every manifest refusal is prefixed with the manifest's file name, so the message reads as a
  // sentence about that file.
  throw ExportError{directory, std::string(manifest_schema::kManifest) + " " + what};
}

// The random numbers of a job's record (validated: a stream, or a seed,
// key and range).
RandomOrigin random_of(const Json& record) {
  // The kind is chosen only by whether "stream" is present: a legacy record carries nothing else,
  // and a counter record supplies seed, job, first and count.
  const Json& random = record["random"];
  RandomOrigin origin;
  if (random.contains("stream")) {
    origin.kind = RandomOrigin::Kind::kLegacy;
    origin.stream = random["stream"].get<uint64_t>();
    return origin;
  }
  origin.kind = RandomOrigin::Kind::kCounter;
  origin.seed = random["seed"].get<uint64_t>();
  origin.job = random["job"].get<uint64_t>();
  origin.first = random["first"].get<uint64_t>();
  origin.count = random["count"].get<uint64_t>();
  return origin;
}

// What keeps a done job from export: a folder or result file missing.
// Returns "" when all its result files are there.
std::string missing_part(const std::string& folder) {
  struct stat info {};
  // stat follows links, so a link to a folder counts as the job's folder.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "its folder";
  for (const pi0::ResultFileLayout* layout : pi0::kResultFiles) {
    const std::string path = folder + "/" + std::string(layout->file_name);
    // lstat does not follow the link, so a dangling link counts as present here; check_files then
    // fails to open it and refuses the job by name.
    if (::lstat(path.c_str(), &info) != 0) return std::string(layout->file_name);
  }
  return "";
}

// The result files of a job against their record: size first (cheap), then
// the checksum, of events.dat only when every record of it is read anyway.
// A record without one of them does not describe the run.
void check_files(const std::string& scan, const std::string& name, const std::string& folder,
                 const Json& record, EventsCheck events) {
  // Files are checked in the order of kResultFiles, and the first mismatch throws.
  const Json& files = record["files"];
  for (const pi0::ResultFileLayout* layout : pi0::kResultFiles) {
    const std::string file_name(layout->file_name);
    if (!files.contains(file_name))
      refuse_manifest(scan, "jobs." + name + ".files." + file_name + ": missing");
    const uint64_t size = files[file_name]["size"].get<uint64_t>();
    const std::string& recorded = files[file_name]["sha256"].get_ref<const std::string&>();
    const std::string subject = folder;
    InputFile file;
    std::string problem;
    if (!file.open(folder + "/" + file_name, problem))
      throw ExportError{subject, file_name + " " + problem};
    const auto found = static_cast<uint64_t>(file.size());
    // The size is compared before any hashing, so a truncated or grown file is refused without
    // being read.
    if (found != size)
      throw ExportError{subject, file_name + " has " + std::to_string(found) +
                                     " bytes, but the scan's manifest records " +
                                     std::to_string(size) +
                                     ": it changed after the job ended; run the job again"};
    // With kSizeAndHead, events.dat is checked by size alone, because it is not going to be read
    // whole.
    if (layout == &pi0::kEventsFile && events == EventsCheck::kSizeAndHead) continue;
    std::string sum;
    int error = 0;
    // The hash is taken over the descriptor already opened, so the bytes hashed belong to the file
    // whose size was just checked.
    if (!sha256_of_descriptor(file.fd(), sum, error))
      throw ExportError{subject, file_name + " cannot be read (" + system_message(error) + ")"};
    if (sum != recorded)
      throw ExportError{subject, file_name +
                                     " does not have the SHA-256 checksum that the scan's "
                                     "manifest records: it changed after the job ended; run the "
                                     "job again"};
  }
}

struct JobEntry {
  double theta = 0;
  RunInput run;
};

}  // namespace

bool is_scan_directory(const std::string& directory) {
  struct stat info {};
  const std::string path = directory + "/" + std::string(manifest_schema::kManifest);
  return ::lstat(path.c_str(), &info) == 0;
}

ScanSummary read_scan(const std::string& directory, int index, std::vector<RunInput>& runs,
                      EventsCheck check) {
  ScanSummary scan;
  scan.directory = directory;
  std::string text;
  std::string problem;
  if (!read_small_file(directory + "/" + std::string(manifest_schema::kManifest), kManifestLimit,
                       text, problem))
    refuse_manifest(directory, problem);
  Json manifest;
  try {
    manifest = Json::parse(text);
  } catch (const Json::exception& error) {
    std::string what = error.what();
    // The library's text starts with its own tag in brackets.
    if (const size_t tag_end = what.find("] "); tag_end != std::string::npos)
      what.erase(0, tag_end + 2);
    refuse_manifest(directory, "is not JSON (" + what + ")");
  }
  if (!manifest.is_object() || !manifest.contains("tool") ||
      manifest["tool"] != manifest_schema::kTool)
    refuse_manifest(directory, "was not written by " + std::string(manifest_schema::kTool));
  // The message lists every format that can be read, e.g. earlier formats 1 and 2 with kFormat 3
  // give "reads formats 1 and 2 and 3"; with no earlier format it reads "format 3".
  if (!manifest.contains("format") || !format_read(manifest["format"])) {
    std::string formats;
    for (const manifest_schema::EarlierFormat& earlier : manifest_schema::kEarlierFormats)
      formats += std::to_string(earlier.number) + " and ";
    refuse_manifest(directory, "has format " + manifest.value("format", Json()).dump() +
                                   "; this pi0hepmc reads format" + (formats.empty() ? " " : "s ") +
                                   formats + std::to_string(manifest_schema::kFormat) +
                                   " (a scan made by another version of pi0scan)");
  }
  // check_manifest reports a problem through a non-empty key, the path of the offending entry.
  if (const ManifestProblem found = check_manifest(manifest); !found.key.empty())
    refuse_manifest(directory, found.key + ": " + found.what);
  // The run information carries the definition as the manifest holds it.
  scan.definition = manifest["definition"].dump();
  scan.left_out = manifest["left_out"].dump();
  scan.left_out_count = manifest["left_out"].size();
  scan.format = manifest["format"].get<int>();
  manifest = current_manifest(manifest);

  const Json& definition = manifest["definition"];
  for (const Json& process : definition["processes"]) {
    scan.processes.push_back(process["process"].get<int>());
    // xmin and dx are stored as text and parsed with strtod, one pair per process, in the same
    // order as `processes`.
    scan.limits.emplace_back(
        std::strtod(process["xmin"].get_ref<const std::string&>().c_str(), nullptr),
        std::strtod(process["dx"].get_ref<const std::string&>().c_str(), nullptr));
  }
  scan.ITARGET = definition["target"].get<int>();
  const Json& events = definition["events"];
  // Any other split, or none, leaves the scan weighted.
  scan.multinomial = events.contains("split") && events["split"] == "multinomial";
  for (const Json& cell : definition["empty"]) {
    EmptyCell empty;
    empty.IPROC = cell["process"].get<int>();
    pi0::RunCard card;
    card.IPROC = empty.IPROC;
    card.ITARGET = scan.ITARGET;
    card.TETA = std::strtod(cell["theta"].get_ref<const std::string&>().c_str(), nullptr);
    // The cell's theta becomes a bin centre and width through a card that carries the scan's
    // target and the cell's process.
    const pi0::AngleBin bin = pi0::choose_angle_bin(card);
    empty.TETA_C = bin.TETA_C;
    empty.DTETA = bin.DTETA;
    empty.SIGMA = std::strtod(cell["sigma"].get_ref<const std::string&>().c_str(), nullptr);
    scan.empty.push_back(empty);
  }

  const Json& jobs = manifest["jobs"];
  // A manifest with no jobs is refused.
  if (jobs.empty()) refuse_manifest(directory, "holds no jobs: there is nothing to export");
  std::vector<std::string> not_ready;
  std::vector<JobEntry> entries;
  for (const auto& [name, record] : jobs.items()) {
    const std::string folder =
        directory + "/" + std::string(manifest_schema::kJobsFolder) + "/" + name;
    const std::string& status = record["status"].get_ref<const std::string&>();
    // Jobs that are not done or that lack files are collected rather than thrown, so one refusal
    // names them all.
    if (status != manifest_schema::kStatusDone) {
      not_ready.push_back(name + " (" + status + ")");
      continue;
    }
    if (const std::string missing = missing_part(folder); !missing.empty()) {
      not_ready.push_back(name + " (missing " + missing + ")");
      continue;
    }
    JobEntry entry;
    // theta serves only to sort the entries; the run's own angle comes from its card.
    entry.theta = std::strtod(record["theta"].get_ref<const std::string&>().c_str(), nullptr);
    entry.run.directory = folder;
    entry.run.card = record["card"].get<std::string>();
    entry.run.card_name = "its card in " + std::string(manifest_schema::kManifest);
    entry.run.scan = index;
    entry.run.job_name = name;
    entry.run.process = record["process"].get<int>();
    entry.run.random = random_of(record);
    entry.run.pi0gen_version = record["pi0gen"].get<std::string>();
    entries.push_back(std::move(entry));
  }
  if (!not_ready.empty()) {
    std::string named;
    for (size_t i = 0; i < not_ready.size() && i < kNamedJobs; ++i) {
      if (i > 0) named += ", ";
      named += not_ready[i];
    }
    // With 13 jobs not ready, 10 are named, followed by " and 3 more".
    if (not_ready.size() > kNamedJobs)
      named += " and " + std::to_string(not_ready.size() - kNamedJobs) + " more";
    throw ExportError{directory,
                      std::to_string(not_ready.size()) + " of its " + std::to_string(jobs.size()) +
                          " jobs are not done: " + named +
                          "; finish the scan (run pi0scan on it again) before the export"};
  }
  // Hashing runs only after every job has been found ready, so a scan that is unfinished is
  // refused without reading any result file. It walks all the jobs, because by this point each of
  // them is done.
  for (const auto& [name, record] : jobs.items())
    check_files(directory, name,
                directory + "/" + std::string(manifest_schema::kJobsFolder) + "/" + name, record,
                check);

  // One order whatever the order of the manifest's records: by angle, the
  // parts of a bin by their first event.
  std::stable_sort(entries.begin(), entries.end(), [](const JobEntry& a, const JobEntry& b) {
    // The order is by process, then angle, then first event; the job name settles the remaining
    // ties, so the result does not depend on the manifest's order.
    if (a.run.process != b.run.process) return a.run.process < b.run.process;
    if (a.theta != b.theta) return a.theta < b.theta;
    if (a.run.random.first != b.run.random.first) return a.run.random.first < b.run.random.first;
    return a.run.job_name < b.run.job_name;
  });
  // The runs are added after those already in `runs`, so several scans read in turn keep their own
  // order.
  for (JobEntry& entry : entries) runs.push_back(std::move(entry.run));
  return scan;
}

}  // namespace pi0hepmc
