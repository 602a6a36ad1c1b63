#pragma once
// Checked runs made into one sample: the runs of one angle bin of one
// process (parts of one job, or runs of that bin with other random numbers)
// are that bin's events and give its cross-section once; the bins of both
// processes on one target add up (each process with its own XMIN and DX).
// The sample's cross-section is the sum over its bins, and every event of
// bin k weighs
//
//   w_k = (sigma_k / N_k) / (sigma / N),
//
// N_k the events of the bin and N those of the sample: the weights average
// 1 and the events of bin k carry the share sigma_k / sigma of the sum of
// all weights. A sample that is exactly one scan whose events were shared
// by its multinomial draw is unweighted: every event weighs 1, and its
// cross-section is the sum over all its cells, those drawn empty included.
#include <cstdint>
#include <utility>
#include <vector>

#include "pi0hepmc/run_files.h"
#include "pi0hepmc/scan.h"
#include "xsec/pairs.h"

namespace pi0hepmc {

struct AngleBinShare {
  const pi0::SelectionPair* pair = nullptr;
  size_t process = 0;  // its process, by number in Sample::processes
  double TETA_C = 0;
  double DTETA = 0;
  double SIGMA = 0;          // dsigma/dtheta, microbarn/rad, the same in all its runs
  double sigma_pb = 0;       // its cross-section, once
  int64_t events = 0;        // of all its runs (0: a cell of a draw that got no event)
  double weight = 0;         // of each of its events
  std::vector<size_t> runs;  // its runs, by number in Sample::runs
};

struct ProcessShare {
  const pi0::SelectionPair* pair = nullptr;
  double XMIN = 0;  // of its runs
  double DX = 0;
  double sigma_pb = 0;
  int64_t events = 0;
};

// Where an event of a run comes from, for its order and its polar angle:
// the parts of one job (one seed and job key) are one source, whose events
// are numbered as in the whole job, so that a bin cut into parts gives the
// same sample as the bin run whole. Any other run is a source of its own.
struct EventSource {
  std::vector<size_t> runs;  // by their first event
  int64_t events = 0;
  bool job = false;      // the parts of a job of the counter-based generator
  uint64_t seed = 0;     // (job) of the generation
  uint64_t job_key = 0;  // (job)
};

struct Sample {
  std::vector<RunSummary> runs;         // in the order given
  std::vector<size_t> bin_of_run;       // the bin of each run
  std::vector<AngleBinShare> bins;      // by process, then angle
  std::vector<ProcessShare> processes;  // by IPROC
  std::vector<ScanSummary> scans;
  std::vector<EventSource> sources;  // in the order of their first run
  std::vector<size_t> source_of_run;
  double sigma_pb = 0;      // sum over the bins
  int64_t events = 0;       // sum over the runs
  bool unweighted = false;  // one scan's multinomial draw: every weight 1

  const AngleBinShare& bin(size_t run) const { return bins[bin_of_run[run]]; }
  // The lowest and highest weight of a bin with events.
  std::pair<double, double> weight_range() const;
};

// The cross-section of one angle bin in pb: the model's in microbarn
// (pi0::bin_cross_section) times 1e6 pb/microbarn.
double bin_cross_section_pb(double SIGMA, double DTETA);

// Makes one sample of the runs. Throws ExportError naming a run that does
// not fit: the same run twice, another target, XMIN or DX, another SIGMA
// for a bin given before, or random numbers that another run drew already
// (with kSizeAndHead, as far as the runs' first records and recorded
// random numbers tell: runs whose random numbers are not recorded are not
// searched whole for another's first events).
Sample combine_runs(std::vector<RunSummary> runs, std::vector<ScanSummary> scans,
                    EventsCheck events = EventsCheck::kEveryRecord);

}  // namespace pi0hepmc
