#pragma once
// A scan's manifest against the scan directory's description: the schema
// python/pi0facts/manifest.schema.json (built into pi0hepmc, as
// pi0hepmc/manifest_schema.h), which pi0scan writes by and every reader
// validates against, and then what a schema cannot say: the scan's pair is
// one of the generator's, its angles are centres of the pair's angle bins,
// and its jobs are exactly those of its definition, each as the definition
// has it. The same checks as pi0facts.scandir, in the same words.
#include <nlohmann/json.hpp>
#include <string>

namespace pi0hepmc {

// Where a manifest is not as described: `key` names the place
// ("definition.jobs[2].nevent"), `what` what is wrong there.
struct ManifestProblem {
  std::string key;
  std::string what;
};

// The problem of the first place in `manifest` that does not fit the
// description of its format (the schema's root, or an earlier format's
// node) or the checks after it; empty key and what when it fits.
ManifestProblem check_manifest(const nlohmann::ordered_json& manifest);

// True when `format` is the format pi0scan writes or an earlier one still read.
bool format_read(const nlohmann::ordered_json& format);

// A checked manifest in the shape of the current format, its "format" kept:
// a format-2 manifest (one process) with its process in a list of processes,
// on every job and every bin left out, its shared total split in proportion,
// and no cells drawn empty (as pi0facts.scandir.current).
nlohmann::ordered_json current_manifest(const nlohmann::ordered_json& manifest);

}  // namespace pi0hepmc
