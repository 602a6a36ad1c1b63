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
#include "pi0hepmc/regular_file.h"
#include "pi0hepmc/scan_layout.h"
#include "textio/layout.h"

namespace pi0hepmc {
namespace {

namespace keys = scan_layout::keys;
using Json = nlohmann::ordered_json;

// A manifest holds a record per job; a million jobs would be far beyond
// any scan, and the file is read whole.
constexpr size_t kManifestLimit = size_t{1} << 28;

// Jobs named in one refusal; the rest are counted.
constexpr size_t kNamedJobs = 10;

std::string key_text(std::string_view key) {
  return std::string(key);
}

// A refusal of the scan for what its manifest holds.
[[noreturn]] void refuse_manifest(const std::string& directory, const std::string& what) {
  throw ExportError{directory, std::string(scan_layout::kManifest) + " " + what};
}

const Json& member(const std::string& directory, const Json& object, std::string_view key,
                   const std::string& where) {
  if (!object.is_object()) refuse_manifest(directory, "has " + where + " that is not an object");
  const auto found = object.find(key_text(key));
  if (found == object.end())
    refuse_manifest(directory, "has no \"" + key_text(key) + "\" in " + where);
  return *found;
}

// An unsigned 64-bit number, written as a JSON number or as decimal text.
bool as_unsigned(const Json& value, uint64_t& number) {
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t signed_number = value.get<int64_t>();
    if (signed_number < 0) return false;
    number = static_cast<uint64_t>(signed_number);
    return true;
  }
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && at == end && !text.empty();
}

uint64_t unsigned_member(const std::string& directory, const Json& object, std::string_view key,
                         const std::string& where) {
  uint64_t number = 0;
  if (!as_unsigned(member(directory, object, key, where), number))
    refuse_manifest(directory, "has a \"" + key_text(key) + "\" in " + where +
                                   " that is not a whole number from 0 to 2^64-1");
  return number;
}

const std::string& string_member(const std::string& directory, const Json& object,
                                 std::string_view key, const std::string& where) {
  const Json& value = member(directory, object, key, where);
  if (!value.is_string())
    refuse_manifest(directory, "has a \"" + key_text(key) + "\" in " + where + " that is not text");
  return value.get_ref<const std::string&>();
}

// The record's angle: a number, or its text as on the card.
double theta_of(const Json& record) {
  const auto found = record.find(key_text(keys::kTheta));
  if (found == record.end()) return 0;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) return std::strtod(found->get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

RandomOrigin random_of(const std::string& directory, const Json& record, const std::string& where) {
  const Json& random = member(directory, record, keys::kRandom, where);
  const std::string random_where = "the \"" + key_text(keys::kRandom) + "\" of " + where;
  RandomOrigin origin;
  if (random.is_object() && random.contains(key_text(keys::kStream))) {
    origin.kind = RandomOrigin::Kind::kLegacy;
    origin.stream = unsigned_member(directory, random, keys::kStream, random_where);
    return origin;
  }
  origin.kind = RandomOrigin::Kind::kCounter;
  origin.seed = unsigned_member(directory, random, keys::kSeed, random_where);
  origin.job = unsigned_member(directory, random, keys::kJobKey, random_where);
  origin.first = unsigned_member(directory, random, keys::kFirst, random_where);
  origin.count = unsigned_member(directory, random, keys::kCount, random_where);
  return origin;
}

bool is_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What keeps a done job from export: a folder or result file missing.
// Returns "" when all its result files are there.
std::string missing_part(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "its folder";
  for (const pi0::ResultFileLayout* layout : pi0::kResultFiles) {
    const std::string path = folder + "/" + std::string(layout->file_name);
    if (::lstat(path.c_str(), &info) != 0) return std::string(layout->file_name);
  }
  return "";
}

// The result files of a job against their record: size first (cheap), then
// the checksum.
void check_files(const std::string& scan, const std::string& name, const std::string& folder,
                 const Json& record) {
  const std::string where = "the record of job " + name;
  const Json& files = member(scan, record, keys::kFiles, where);
  for (const pi0::ResultFileLayout* layout : pi0::kResultFiles) {
    const std::string file_name(layout->file_name);
    const std::string file_where = "the \"" + key_text(keys::kFiles) + "\" of " + where;
    const Json& sums = member(scan, files, file_name, file_where);
    const uint64_t size = unsigned_member(scan, sums, keys::kSize, file_name + " in " + file_where);
    const std::string& recorded =
        string_member(scan, sums, keys::kSha256, file_name + " in " + file_where);
    if (!is_hex_digest(recorded))
      refuse_manifest(scan, "has a \"" + key_text(keys::kSha256) + "\" of " + file_name + " in " +
                                file_where + " that is not 64 hexadecimal digits");
    const std::string subject = folder;
    InputFile file;
    std::string problem;
    if (!file.open(folder + "/" + file_name, problem))
      throw ExportError{subject, file_name + " " + problem};
    const auto found = static_cast<uint64_t>(file.size());
    if (found != size)
      throw ExportError{subject, file_name + " has " + std::to_string(found) +
                                     " bytes, but the scan's manifest records " +
                                     std::to_string(size) +
                                     ": it changed after the job ended; run the job again"};
    std::string sum;
    int error = 0;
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
  const std::string path = directory + "/" + std::string(scan_layout::kManifest);
  return ::lstat(path.c_str(), &info) == 0;
}

ScanSummary read_scan(const std::string& directory, int index, std::vector<RunInput>& runs) {
  ScanSummary scan;
  scan.directory = directory;
  std::string text;
  std::string problem;
  if (!read_small_file(directory + "/" + std::string(scan_layout::kManifest), kManifestLimit, text,
                       problem))
    refuse_manifest(directory, problem);
  Json manifest;
  try {
    manifest = Json::parse(text);
  } catch (const Json::parse_error& error) {
    std::string what = error.what();
    // The library's text starts with its own tag in brackets.
    if (const size_t tag_end = what.find("] "); tag_end != std::string::npos)
      what.erase(0, tag_end + 2);
    refuse_manifest(directory, "is not JSON (" + what + ")");
  }
  const std::string top = "the manifest";
  const Json& tool = member(directory, manifest, keys::kTool, top);
  if (!tool.is_string() || tool.get<std::string>() != scan_layout::kTool)
    refuse_manifest(directory, "was not written by " + std::string(scan_layout::kTool));
  const Json& format = member(directory, manifest, keys::kFormat, top);
  if (!format.is_number_integer() || format.get<int64_t>() != scan_layout::kFormat)
    refuse_manifest(directory, "has format " + format.dump() + "; this pi0hepmc reads format " +
                                   std::to_string(scan_layout::kFormat) +
                                   " (a scan made by another version of pi0scan)");

  const Json& definition = member(directory, manifest, keys::kDefinition, top);
  const std::string in_definition = "the \"" + key_text(keys::kDefinition) + "\"";
  scan.IPROC =
      static_cast<int>(unsigned_member(directory, definition, keys::kProcess, in_definition));
  scan.ITARGET =
      static_cast<int>(unsigned_member(directory, definition, keys::kTarget, in_definition));
  scan.definition = definition.dump();
  if (const auto left_out = manifest.find(key_text(keys::kLeftOut)); left_out != manifest.end()) {
    if (!left_out->is_array())
      refuse_manifest(directory, "has a \"" + key_text(keys::kLeftOut) + "\" that is not a list");
    scan.left_out = left_out->dump();
    scan.left_out_count = left_out->size();
  } else {
    scan.left_out = "[]";
  }

  const Json& jobs = member(directory, manifest, keys::kJobs, top);
  if (!jobs.is_object() || jobs.empty())
    refuse_manifest(directory, "holds no jobs: there is nothing to export");
  std::vector<std::string> not_ready;
  std::vector<JobEntry> entries;
  for (const auto& [name, record] : jobs.items()) {
    const std::string where = "the record of job " + name;
    const std::string folder = directory + "/" + std::string(scan_layout::kJobsFolder) + "/" + name;
    const std::string& status = string_member(directory, record, keys::kStatus, where);
    if (status != scan_layout::kStatusDone) {
      not_ready.push_back(name + " (" + status + ")");
      continue;
    }
    if (const std::string missing = missing_part(folder); !missing.empty()) {
      not_ready.push_back(name + " (missing " + missing + ")");
      continue;
    }
    JobEntry entry;
    entry.theta = theta_of(record);
    entry.run.directory = folder;
    entry.run.card = string_member(directory, record, keys::kCard, where);
    entry.run.card_name = "its card in " + std::string(scan_layout::kManifest);
    entry.run.scan = index;
    entry.run.job_name = name;
    entry.run.random = random_of(directory, record, where);
    entry.run.pi0gen_version = string_member(directory, record, keys::kPi0gen, where);
    entries.push_back(std::move(entry));
  }
  if (!not_ready.empty()) {
    std::string named;
    for (size_t i = 0; i < not_ready.size() && i < kNamedJobs; ++i) {
      if (i > 0) named += ", ";
      named += not_ready[i];
    }
    if (not_ready.size() > kNamedJobs)
      named += " and " + std::to_string(not_ready.size() - kNamedJobs) + " more";
    throw ExportError{directory,
                      std::to_string(not_ready.size()) + " of its " + std::to_string(jobs.size()) +
                          " jobs are not done: " + named +
                          "; finish the scan (run pi0scan on it again) before the export"};
  }
  for (const auto& [name, record] : jobs.items())
    check_files(directory, name,
                directory + "/" + std::string(scan_layout::kJobsFolder) + "/" + name, record);

  // One order whatever the order of the manifest's records: by angle, the
  // parts of a bin by their first event.
  std::stable_sort(entries.begin(), entries.end(), [](const JobEntry& a, const JobEntry& b) {
    if (a.theta != b.theta) return a.theta < b.theta;
    if (a.run.random.first != b.run.random.first) return a.run.random.first < b.run.random.first;
    return a.run.job_name < b.run.job_name;
  });
  for (JobEntry& entry : entries) runs.push_back(std::move(entry.run));
  return scan;
}

}  // namespace pi0hepmc
