#pragma once
// From a sample to one HepMC event file, or to several that each hold a
// fair part of it: the run information, and the events themselves through
// HepMC3's own writers, in the order and with the polar angles the options
// ask for.
//
// Parts. The places of the sample's events, in the order of the whole file,
// are dealt round: place m (from 0) goes to part (m mod N) + 1 and keeps its
// number m + 1, holding an event of the run that fills place m in the one
// file; the order being mixed, a part holds every run in proportion. Which
// event of that run it is, is the part's own: each source (a run, or the
// runs of one job together, sample.h) gives part K its events after those
// it gives parts 1 to K-1, in the source's order, the counts per part and
// source coming from one pass through the order (deal_into_parts). Taking
// the one file's event at each place would make every part read every run
// whole for every N-th record; so a part reads one contiguous range of
// each run's records, and N parts read the events about once in all,
// whatever the number of workers. The events of a run are independent
// draws of one distribution: which of them fills which place changes
// nothing in the statistics of a part. The parts together hold exactly the
// events of the one file, each with the polar angle it has there (an angle
// depends on the seed and on the event's run and number there, or job and
// number in the whole job, only), so a bin cut into parts of one job gives
// the parts of the bin run whole. Each part's weights follow the rule of a
// whole sample (sample.h): an event of bin k weighs
//
//   w_k = (sigma_k / N_k) / (sigma / N),
//
// its weight in the one file; a part stands for sigma through the sum of
// its own weights.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pi0hepmc/output.h"
#include "pi0hepmc/progress.h"
#include "pi0hepmc/sample.h"

namespace HepMC3 {
class GenRunInfo;
}

namespace pi0hepmc {

enum class Format { kHepMC3, kHepMC2 };

struct ExportOptions {
  Format format = Format::kHepMC3;
  uint64_t seed = 1;   // of the mixing and of the polar angles
  bool mixed = true;   // false: the runs one after the other
  bool spread = true;  // false: the momenta as generated
};

// The events of the sample that one file holds, and what they weigh there.
struct FileShare {
  int64_t part = 0;                 // from 1; 0 for the whole sample in one file
  int64_t parts = 0;                // how many; 0 for the whole sample in one file
  int64_t events = 0;               // in this file
  std::vector<int64_t> bin_events;  // of each bin, in this file
  std::vector<double> bin_weights;  // of each event of each bin, in this file
  // Of each source (Sample::sources), the events this file takes: those
  // numbered [source_first, source_first + source_events) in the source.
  std::vector<int64_t> source_first;
  std::vector<int64_t> source_events;
};

// The whole sample in one file.
FileShare whole_sample(const Sample& sample);

// The sample dealt into `parts` parts (at least one): all of them, counted
// by going through the order of the events once.
std::vector<FileShare> deal_into_parts(const Sample& sample, const ExportOptions& options,
                                       int64_t parts);

// Part `part` (1 to `parts`) alone, as deal_into_parts gives it, in memory
// that does not grow with the number of parts.
FileShare deal_one_part(const Sample& sample, const ExportOptions& options, int64_t parts,
                        int64_t part);

// Run information: the tool, the weight name and the run attributes.
std::shared_ptr<HepMC3::GenRunInfo> make_run_info(const Sample& sample,
                                                  const ExportOptions& options,
                                                  const FileShare& share);

// Writes every event of the sample to `output`, showing the progress on
// `display`. Every run's events.dat is open at once, each read through a
// buffer of its own. The events are read in batches; with `text_threads`
// above 1, that many threads make their text through HepMC3's writer (one
// GenEvent reused by each) while this one reads, the bytes the same as with
// one. Throws ExportError.
void write_sample(const Sample& sample, const ExportOptions& options, OutputFile& output,
                  int text_threads, const ProgressDisplay& display);

// Writes the part `shares[i]` to `outputs[i]` for every i, with up to
// `workers` threads, each part whole on one of them; each output is closed,
// not committed. A worker reads of each run only the range of records its
// part takes, so the bytes of a part, and those read in all, do not depend
// on the workers. The first failure stops the others; the failure of the
// part of lowest number is thrown (ExportError) once all have ended. Shows the progress, all parts
// together, on `display` as of `subject`.
void write_parts(const Sample& sample, const ExportOptions& options,
                 const std::vector<FileShare>& shares, const std::vector<OutputFile*>& outputs,
                 int workers, const std::string& subject, const ProgressDisplay& display);

}  // namespace pi0hepmc
