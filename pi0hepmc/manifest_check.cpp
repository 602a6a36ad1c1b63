/*
 * Checks a scan manifest in two stages. A small JSON Schema interpreter walks the manifest against
 * the built-in schema, or against an earlier format's node. Then check_jobs checks what a schema
 * cannot, working on the copy that current_manifest brings to the current shape. Failures deep
 * inside are thrown as Misfit and caught in check_manifest, which returns the first one as a
 * ManifestProblem; check_one_of also catches them, to rank the forms it tried. The parsed schema
 * and the compiled patterns are function statics shared by every call.
 */
#include "pi0hepmc/manifest_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "pi0hepmc/manifest_schema.h"
#include "xsec/integrals.h"
#include "xsec/pairs.h"

namespace pi0hepmc {
namespace {

using Json = nlohmann::ordered_json;

// A bin centre as a card writes it lies this close to the centre the generator computes.
constexpr double kCentreTolerance = 1e-9;

// A place that does not fit: thrown from deep inside, caught once.
struct Misfit {
  // Dotted path of the place, built by child() and the "[index]" suffixes; empty for the root.
  std::string key;
  std::string what;
};

const Json& schema() {
  // Parsed on the first call only; a parse error throws the library's exception, which no Misfit
  // handler catches.
  static const Json parsed = Json::parse(manifest_schema::kSchema);
  return parsed;
}

std::string kind_of(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // Integer is tested before number, so 3 reports "integer" while 3.0, parsed as a float, reports
  // "number".
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return value.is_array() ? "array" : "object";
}

std::string article(const std::string& kind) {
  if (kind == "null") return kind;
  // Vowel kinds take "an" ("an integer", "an object"), others "a"; null takes none, giving
  // messages like "is null, not a string".
  return (std::string_view("aeiou").find(kind[0]) != std::string_view::npos ? "an " : "a ") + kind;
}

std::string child(const std::string& path, const std::string& key) {
  // The root path is empty, so top-level keys stay bare: child("", "format") is "format",
  // child("definition", "jobs") is "definition.jobs".
  return path.empty() ? key : path + "." + key;
}

// A number as the messages show it: an integer as such, else as JSON writes it.
std::string shown(const Json& value) {
  // dump writes an integer without a decimal point (3 as "3") and a float as JSON does (0.5 as
  // "0.5").
  return value.dump();
}

// The schema a node stands for: its $ref followed into $defs (a node with a
// $ref holds nothing else).
const Json& resolved(const Json& node) {
  const Json* at = &node;
  // Follows chains of refs; only the text after the last '/' names the $defs entry, so
  // "#/$defs/job" looks up "job".
  while (at->contains("$ref")) {
    const std::string& ref = (*at)["$ref"].get_ref<const std::string&>();
    at = &schema()["$defs"][ref.substr(ref.rfind('/') + 1)];
  }
  return *at;
}

// The schema's patterns, each compiled once.
const std::regex& compiled(const std::string& pattern) {
  // Keyed by pattern text; std::map nodes never move on insertion, so returned references stay
  // valid while the cache grows.
  static std::map<std::string, std::regex> patterns;
  auto found = patterns.find(pattern);
  if (found == patterns.end())
    found = patterns.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
  return found->second;
}

bool kind_allowed(const std::string& kind, const Json& type) {
  const auto allows = [&](const Json& name) {
    // An integer also satisfies "number", but never the reverse: 2.5 against "integer" fails.
    return name == kind || (kind == "integer" && name == "number");
  };
  if (type.is_array()) {
    for (const Json& name : type)
      if (allows(name)) return true;
    return false;
  }
  return allows(type);
}

// Compares two integers without sending large unsigned values through int64_t or double; if either
// side is a float, both compare as double, so 3 against 2.5 gives false.
bool less(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get<uint64_t>() < b.get<uint64_t>();
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned()) return false;  // a > INT64_MAX >= b
    if (b.is_number_unsigned()) return true;
    return a.get<int64_t>() < b.get<int64_t>();
  }
  return a.get<double>() < b.get<double>();
}

void check(const Json& value, const Json& node, const std::string& path);

// oneOf: the value must fit exactly one form; if none fits, the nearest form's own misfit is
// rethrown instead of a generic message.
void check_one_of(const Json& value, const Json& forms, const std::string& path) {
  // How near the value came to a form: the form meant is the one whose
  // required keys it holds, then the one it failed deepest inside.
  std::vector<std::pair<std::pair<size_t, size_t>, Misfit>> misfits;
  for (const Json& form : forms) {
    try {
      check(value, form, path);
    } catch (const Misfit& misfit) {
      size_t held = 0;
      const Json& resolved_form = resolved(form);
      if (value.is_object() && resolved_form.contains("required"))
        for (const Json& key : resolved_form["required"])
          if (value.contains(key.get<std::string>())) ++held;
      // Nearness is the pair (required keys held, length of the failing key), compared
      // lexicographically; a form with 2 of its required keys beats one with 0, however deep the
      // second failed.
      misfits.push_back({{held, misfit.key.size()}, misfit});
    }
  }
  // Only when every form failed; the comparison is strict, so on a tie the earliest form's misfit
  // wins.
  if (misfits.size() == forms.size()) {
    const auto* nearest = &misfits.front();
    for (const auto& misfit : misfits)
      if (misfit.first > nearest->first) nearest = &misfit;
    throw nearest->second;
  }
  // Fitting two or more forms is a misfit at the value's own path.
  if (forms.size() - misfits.size() > 1) throw Misfit{path, "fits more than one of its forms"};
}

// Order of tests: required keys, then keys needed beside present keys, then each key's value, so a
// missing key is reported before a bad one.
void check_object(const Json& value, const Json& node, const std::string& path) {
  if (node.contains("required"))
    for (const Json& key : node["required"])
      if (!value.contains(key.get<std::string>())) throw Misfit{child(path, key), "missing"};
  if (node.contains("dependentRequired"))
    for (const auto& [key, needed] : node["dependentRequired"].items()) {
      // A dependency applies only when its key is present.
      if (!value.contains(key)) continue;
      for (const Json& other : needed)
        if (!value.contains(other.get<std::string>()))
          throw Misfit{child(path, other), "missing beside '" + key + "'"};
    }
  // Stands in for an absent "properties", so every key of the value falls to additionalProperties.
  const Json no_properties = Json::object();
  const Json& properties = node.contains("properties") ? node["properties"] : no_properties;
  for (const auto& [key, item] : value.items()) {
    if (properties.contains(key)) {
      check(item, properties[key], child(path, key));
    } else if (node.contains("additionalProperties")) {
      const Json& extra = node["additionalProperties"];
      if (extra.is_boolean() && !extra.get<bool>())
        throw Misfit{child(path, key), "is no key of a manifest"};
      // A schema object here checks every extra key's value; a true value lets them pass.
      if (extra.is_object()) check(item, extra, child(path, key));
    }
  }
}

// The order of the keywords decides which message a value gets: type, const, enum, pattern, range,
// oneOf, items, then object keys.
void check(const Json& value, const Json& raw_node, const std::string& path) {
  const Json& node = resolved(raw_node);
  const std::string kind = kind_of(value);
  if (node.contains("type") && !kind_allowed(kind, node["type"])) {
    std::string expected;
    // A single type is wrapped in an array so one loop builds the list, e.g. ["string","null"]
    // gives "a string or null".
    const Json types = node["type"].is_array() ? node["type"] : Json::array({node["type"]});
    for (const Json& type : types) expected += (expected.empty() ? "" : " or ") + article(type);
    throw Misfit{path, "is " + article(kind) + ", not " + expected};
  }
  // Kinds are compared too, because the library's == finds 1 and 1.0 equal; const 1 therefore
  // rejects 1.0.
  if (node.contains("const") && (value != node["const"] || kind != kind_of(node["const"])))
    throw Misfit{path, "is " + value.dump() + ", not " + node["const"].dump()};
  if (node.contains("enum")) {
    bool found = false;
    std::string listed;
    for (const Json& choice : node["enum"]) {
      // Plain == here, so an enum entry 1 also accepts 1.0.
      found = found || choice == value;
      listed += (listed.empty() ? "" : ", ") + choice.dump();
    }
    if (!found) throw Misfit{path, "is " + value.dump() + ", not one of " + listed};
  }
  // regex_search matches anywhere in the string unless the pattern anchors itself; x-what, when
  // present, names what the string should be.
  if (kind == "string" && node.contains("pattern")) {
    if (!std::regex_search(value.get_ref<const std::string&>(),
                           compiled(node["pattern"].get<std::string>())))
      throw Misfit{path, value.dump() + " is not " + node.value("x-what", std::string("valid"))};
  }
  if (value.is_number()) {
    const bool below = node.contains("minimum") && less(value, node["minimum"]);
    const bool above = node.contains("maximum") && less(node["maximum"], value);
    // With a maximum the message gives the whole range ("7 is outside 0 to 5"); otherwise only the
    // lower bound.
    if (below || above)
      throw Misfit{path, node.contains("maximum")
                             ? shown(value) + " is outside " + shown(node["minimum"]) + " to " +
                                   shown(node["maximum"])
                             : shown(value) + " is below " + shown(node["minimum"])};
  }
  // Reached only when the node's own keywords passed, so a type or range misfit is reported
  // instead of a form choice.
  if (node.contains("oneOf")) check_one_of(value, node["oneOf"], path);
  if (value.is_array() && node.contains("items"))
    for (size_t at = 0; at < value.size(); ++at)
      check(value[at], node["items"], path + "[" + std::to_string(at) + "]");
  if (value.is_object()) check_object(value, node, path);
}

// Refuses an angle that is not the centre of an angle bin of the pair.
void check_bin_centre(const pi0::SelectionPair& pair, const std::string& text,
                      const std::string& key) {
  // strtod reads the leading number of the text; text with none reads as 0 and takes the same
  // test.
  const double value = std::strtod(text.c_str(), nullptr);
  const double limit = pi0::kFilledSlots * pi0::kSlotWidth;
  bool centre = false;
  // NaN, infinities, negatives and angles at or past the last filled slot fail without a bin
  // lookup.
  if (std::isfinite(value) && value >= 0 && value < limit) {
    pi0::RunCard card;
    card.IPROC = pair.IPROC;
    card.ITARGET = pair.ITARGET;
    card.TETA = value;
    // The angle counts only when the bin chosen for it has its centre within kCentreTolerance of
    // the angle itself.
    centre = std::fabs(pi0::choose_angle_bin(card).TETA_C - value) <= kCentreTolerance;
  }
  if (!centre) throw Misfit{key, text + " is not the centre of an angle bin of the scan's pair"};
}

// The description of the manifest's format: the root, or an earlier format's node.
const Json& description_of(const Json& manifest) {
  // Only an integer format equal to an earlier format's number selects that node; any other
  // manifest is checked against the root.
  if (manifest.is_object() && manifest.contains("format") && manifest["format"].is_number_integer())
    for (const manifest_schema::EarlierFormat& earlier : manifest_schema::kEarlierFormats)
      if (manifest["format"] == earlier.number) return schema()["$defs"][std::string(earlier.node)];
  return schema();
}

const pi0::SelectionPair& pair_of(const Json& definition, const Json& process,
                                  const std::string& key) {
  const pi0::SelectionPair* pair =
      pi0::find_pair(process.get<int32_t>(), definition["target"].get<int32_t>());
  // No pair for this process and target: the misfit sits at the given key, naming both codes.
  if (pair == nullptr)
    throw Misfit{key, process.dump() + " and target " + definition["target"].dump() +
                          " are none of the generator's pairs"};
  return *pair;
}

void check_jobs(const Json& manifest) {
  const Json& definition = manifest["definition"];
  // Process code to its pair; std::map keeps codes sorted, so rbegin() holds the last code
  // accepted.
  std::map<int64_t, const pi0::SelectionPair*> pairs;
  const Json& processes = definition["processes"];
  for (size_t at = 0; at < processes.size(); ++at) {
    const Json& process = processes[at]["process"];
    const std::string key = "definition.processes[" + std::to_string(at) + "].process";
    // Codes must rise strictly: [3,5,5] fails at index 2, and [5,3] at index 1.
    if (!pairs.empty() && process.get<int64_t>() <= pairs.rbegin()->first)
      throw Misfit{key, process.dump() +
                            " is not after the processes before it (each once, in the order of "
                            "their codes)"};
    pairs[process.get<int64_t>()] = &pair_of(definition, process, key);
  }
  if (pairs.empty()) throw Misfit{"definition.processes", "is empty: a scan has a process"};
  // Resolves a process named by a job, empty cell or left-out bin against the scan's own
  // processes.
  const auto pair_for = [&](const Json& process, const std::string& key) {
    const auto found = pairs.find(process.get<int64_t>());
    if (found == pairs.end())
      throw Misfit{key, process.dump() + " is none of the scan's processes"};
    return found->second;
  };
  const Json& events = definition["events"];
  if (events.contains("split") && events["split"] == "multinomial" &&
      events.contains("min_per_bin"))
    throw Misfit{"definition.events.min_per_bin", "belongs to a proportional split"};
  // With the counter generator every job carries the scan's seed; with any other generator no job
  // has a seed.
  const bool counter = definition["random"]["generator"] == "counter";
  std::map<std::string, size_t> defined;
  const Json& jobs = definition["jobs"];
  for (size_t at = 0; at < jobs.size(); ++at) {
    const Json& job = jobs[at];
    const std::string key = "definition.jobs[" + std::to_string(at) + "]";
    const std::string name = job["name"];
    // emplace fails on a repeated name, keeping the first index for the record checks below.
    if (!defined.emplace(name, at).second) throw Misfit{key + ".name", name + " is defined twice"};
    check_bin_centre(*pair_for(job["process"], key + ".process"), job["theta"], key + ".theta");
    if (job["random"].contains("seed") != counter)
      throw Misfit{key + ".random", "is not of the scan's generator"};
    if (counter && job["random"]["seed"] != definition["random"]["seed"])
      throw Misfit{key + ".random.seed", "is not the scan's seed"};
  }
  const Json& empty = definition["empty"];
  for (size_t at = 0; at < empty.size(); ++at) {
    const std::string key = "definition.empty[" + std::to_string(at) + "]";
    check_bin_centre(*pair_for(empty[at]["process"], key + ".process"), empty[at]["theta"],
                     key + ".theta");
  }
  const Json& left_out = manifest["left_out"];
  for (size_t at = 0; at < left_out.size(); ++at) {
    const std::string key = "left_out[" + std::to_string(at) + "]";
    check_bin_centre(*pair_for(left_out[at]["process"], key + ".process"), left_out[at]["theta"],
                     key + ".theta");
  }
  const Json& records = manifest["jobs"];
  // Records are keyed by job name; each must match a defined job, and its five copied fields must
  // equal that job's.
  for (const auto& [name, record] : records.items()) {
    const auto found = defined.find(name);
    if (found == defined.end()) throw Misfit{"jobs." + name, "is no job of the scan's definition"};
    const Json& job = jobs[found->second];
    for (const char* field : {"name", "process", "theta", "nevent", "random"})
      if (record[field] != job[field])
        throw Misfit{"jobs." + name + "." + field,
                     "is " + record[field].dump() + ", but definition.jobs[" +
                         std::to_string(found->second) + "] has " + job[field].dump()};
    // A job whose status is done must list its files.
    if (record["status"] == manifest_schema::kStatusDone && !record.contains("files"))
      throw Misfit{"jobs." + name + ".files",
                   "missing for a job that is " + std::string(manifest_schema::kStatusDone)};
  }
  // Every defined job needs a record; only the first missing name, in definition order, is named,
  // plus a count of the rest.
  std::vector<std::string> missing;
  for (const Json& job : jobs)
    if (!records.contains(job["name"].get<std::string>())) missing.push_back(job["name"]);
  if (!missing.empty())
    throw Misfit{
        "jobs",
        "no record of " + missing.front() + ", a job of the scan's definition" +
            (missing.size() > 1 ? " (and " + std::to_string(missing.size() - 1) + " more)" : "")};
}

// An object with `key` and its value put first, the rest after it.
Json with_first(const std::string& key, const Json& value, const Json& rest) {
  // ordered_json keeps insertion order, so inserting `key` before copying the rest puts it first.
  Json result = Json::object();
  result[key] = value;
  for (const auto& [name, item] : rest.items())
    if (name != key) result[name] = item;
  return result;
}

}  // namespace

// Non-integers are refused before any comparison, so "3" never matches format 3.
bool format_read(const Json& format) {
  if (!format.is_number_integer()) return false;
  if (format == manifest_schema::kFormat) return true;
  for (const manifest_schema::EarlierFormat& earlier : manifest_schema::kEarlierFormats)
    if (format == earlier.number) return true;
  return false;
}

Json current_manifest(const Json& manifest) {
  // A manifest already in the current format is returned as it is.
  if (manifest["format"] == manifest_schema::kFormat) return manifest;
  const Json& old = manifest["definition"];
  const Json& process = old["process"];
  Json events = old["events"];
  // A shared total becomes a proportional split: total first, split second, the other event keys
  // after.
  if (events.contains("total")) {
    Json split = Json::object();
    split["total"] = events["total"];
    split["split"] = "proportional";
    for (const auto& [name, item] : events.items())
      if (name != "total") split[name] = item;
    events = split;
  }
  Json definition = Json::object();
  definition["target"] = old["target"];
  Json entry = Json::object();
  entry["process"] = process;
  entry["xmin"] = old["xmin"];
  entry["dx"] = old["dx"];
  // The single old process becomes a one-entry list with its xmin and dx.
  definition["processes"] = Json::array({entry});
  definition["tables"] = old["tables"];
  definition["events"] = events;
  definition["random"] = old["random"];
  definition["jobs"] = Json::array();
  for (const Json& job : old["jobs"]) {
    Json upgraded = Json::object();
    upgraded["name"] = job["name"];
    // The process goes right after the name, ahead of the job's own keys.
    upgraded["process"] = process;
    for (const auto& [name, item] : job.items())
      if (name != "name") upgraded[name] = item;
    definition["jobs"].push_back(upgraded);
  }
  definition["empty"] = Json::array();
  // A copy of the whole manifest, so format and any other top-level keys are kept unchanged.
  Json result = manifest;
  result["definition"] = definition;
  result["left_out"] = Json::array();
  for (const Json& left : manifest["left_out"])
    result["left_out"].push_back(with_first("process", process, left));
  result["jobs"] = Json::object();
  for (const auto& [name, record] : manifest["jobs"].items()) {
    Json upgraded = Json::object();
    upgraded["name"] = record["name"];
    upgraded["process"] = process;
    for (const auto& [key, item] : record.items())
      if (key != "name") upgraded[key] = item;
    result["jobs"][name] = upgraded;
  }
  return result;
}

// An empty key and what mean the manifest fits.
ManifestProblem check_manifest(const Json& manifest) {
  try {
    check(manifest, description_of(manifest), "");
    // An old manifest's pair is checked at its old key, before the upgrade moves the process to
    // definition.processes[0].process.
    if (manifest["format"] != manifest_schema::kFormat) {
      const Json& old = manifest["definition"];
      pair_of(old, old["process"], "definition.process");
    }
    // The later checks read fields such as definition.jobs without testing their kinds, relying on
    // the schema pass; misfits name places in the upgraded shape.
    check_jobs(current_manifest(manifest));
  } catch (const Misfit& misfit) {
    return {misfit.key, misfit.what};
  }
  return {};
}

}  // namespace pi0hepmc
