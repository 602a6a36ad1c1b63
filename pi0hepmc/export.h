#pragma once
// From checked runs to one HepMC event file: the cross-section the sample
// stands for, the weight of each run's events, the run information, and the
// events themselves through HepMC3's own writers.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pi0hepmc/progress.h"
#include "pi0hepmc/run_files.h"

namespace HepMC3 {
class GenRunInfo;
}

namespace pi0hepmc {

enum class Format { kHepMC3, kHepMC2 };

// One run's part of the sample.
struct RunShare {
  RunSummary run;
  double sigma_pb = 0;      // cross-section of its angle bin
  double weight = 0;        // of each of its events
  int64_t first_event = 0;  // event number of its first event
};

struct Sample {
  std::vector<RunShare> runs;
  double sigma_pb = 0;  // sum over the runs
  int64_t events = 0;   // sum of their NEVENT
};

// The cross-section of one run's angle bin in pb: dsigma/dtheta SIGMA
// (microbarn/rad) times the bin's full width 2 DTETA (degrees) in radians,
// SIGMA * 2 * DTETA * pi / 180 in this order, then times 1e6 pb/microbarn.
double bin_cross_section_pb(double SIGMA, double DTETA);

// Combines runs of one process, target, XMIN and DX at distinct angle bins.
// sigma = sum of sigma_i; each event of run i weighs
// (sigma_i / N_i) / (sigma / N), so that the weights average 1 and run i's
// events carry the share sigma_i / sigma of the total weight. Throws
// ExportError naming a run that does not fit with the first.
Sample combine_runs(const std::vector<RunSummary>& runs);

// Run information: the tool, the weight name and the run attributes.
std::shared_ptr<HepMC3::GenRunInfo> make_run_info(const Sample& sample);

// Writes every event of the sample to `out`, one GenEvent reused for all,
// showing the progress on `display`. Throws ExportError (naming `out_name`
// when the stream fails).
void write_sample(const Sample& sample, Format format, std::ostream& out,
                  const std::string& out_name, const ProgressDisplay& display);

}  // namespace pi0hepmc
