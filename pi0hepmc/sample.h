#pragma once
// Checked runs made into one sample: the runs of one angle bin of one
// process (parts of one job, or runs of that bin with other random numbers)
// are that bin's events and give its cross-section once; the bins of both
// processes on one target add up. The sample's cross-section is the sum
// over its bins, and every event of bin k weighs
//
//   w_k = (sigma_k / N_k) / (sigma / N),
//
// N_k the events of the bin and N those of the sample: the weights average
// 1 and the events of bin k carry the share sigma_k / sigma of the sum of
// all weights.
#include <cstdint>
#include <vector>

#include "pi0hepmc/run_files.h"
#include "pi0hepmc/scan.h"
#include "xsec/pairs.h"

namespace pi0hepmc {

struct AngleBinShare {
  const pi0::SelectionPair* pair = nullptr;
  double TETA_C = 0;
  double DTETA = 0;
  double SIGMA = 0;          // dsigma/dtheta, microbarn/rad, the same in all its runs
  double sigma_pb = 0;       // its cross-section, once
  int64_t events = 0;        // of all its runs
  double weight = 0;         // of each of its events
  std::vector<size_t> runs;  // its runs, by number in Sample::runs
};

struct ProcessShare {
  const pi0::SelectionPair* pair = nullptr;
  double sigma_pb = 0;
  int64_t events = 0;
};

struct Sample {
  std::vector<RunSummary> runs;         // in the order given
  std::vector<size_t> bin_of_run;       // the bin of each run
  std::vector<AngleBinShare> bins;      // by process, then angle
  std::vector<ProcessShare> processes;  // by IPROC
  std::vector<ScanSummary> scans;
  double sigma_pb = 0;  // sum over the bins
  int64_t events = 0;   // sum over the runs

  const AngleBinShare& bin(size_t run) const { return bins[bin_of_run[run]]; }
};

// The cross-section of one angle bin in pb: the model's in microbarn
// (pi0::bin_cross_section) times 1e6 pb/microbarn.
double bin_cross_section_pb(double SIGMA, double DTETA);

// Makes one sample of the runs. Throws ExportError naming a run that does
// not fit: the same run twice, another target, XMIN or DX, another SIGMA
// for a bin given before, or random numbers that another run drew already.
Sample combine_runs(std::vector<RunSummary> runs, std::vector<ScanSummary> scans);

}  // namespace pi0hepmc
