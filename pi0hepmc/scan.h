#pragma once
// A scan directory as pi0scan leaves it: its manifest (manifest.json), the
// scan's definition, a record per job and the bins left out, and a folder
// per job under jobs/. The manifest is checked against the scan directory's
// description, python/pi0facts/manifest.schema.json, built into pi0hepmc
// (manifest_check.h).
#include <string>
#include <utility>
#include <vector>

#include "pi0hepmc/run_input.h"

namespace pi0hepmc {

// A cell of a scan's multinomial draw that got no event: no job, its
// cross-section part of the scan's.
struct EmptyCell {
  int IPROC = 0;
  double TETA_C = 0;  // degrees
  double DTETA = 0;   // degrees
  double SIGMA = 0;   // dsigma/dtheta, microbarn/rad, as the manifest records it
};

struct ScanSummary {
  std::string directory;       // as given on the command line
  std::string definition;      // the manifest's definition, as compact JSON
  std::string left_out;        // the bins left out, as compact JSON
  size_t left_out_count = 0;   // how many
  int format = 0;              // of its manifest
  std::vector<int> processes;  // IPROC of each process of the definition, in order
  int ITARGET = 0;
  // Its events were shared over its cells by one multinomial draw: the
  // scan alone is an unweighted sample, every event of weight 1.
  bool multinomial = false;
  std::vector<EmptyCell> empty;  // the cells drawn empty
  // XMIN and DX of each process, as its definition's card values read.
  std::vector<std::pair<double, double>> limits;  // in the order of `processes`
};

// True when `directory` holds a scan's manifest.
bool is_scan_directory(const std::string& directory);

// Reads the manifest of the scan in `directory` (the scan's number among
// the scans of the export is `index`), checks that every job is done and
// that its result files are those the manifest records (sizes and SHA-256
// checksums; with kSizeAndHead the size alone of events.dat), and appends
// each job as a run to `runs`, ordered by angle and first event. Throws
// ExportError naming the scan and what is wrong: every job that failed, is
// not finished or is missing.
ScanSummary read_scan(const std::string& directory, int index, std::vector<RunInput>& runs,
                      EventsCheck check = EventsCheck::kEveryRecord);

}  // namespace pi0hepmc
