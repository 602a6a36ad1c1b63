#pragma once
// From a sample to one HepMC event file, or to several that each hold a
// fair part of it: the run information, and the events themselves through
// HepMC3's own writers, in the order and with the polar angles the options
// ask for.
//
// Parts. The sample's events, in the order of the whole file, are dealt
// round: event m (from 0) goes to part (m mod N) + 1. The parts differ in
// size by one event at most and, the order being mixed, each holds every
// run in proportion and the polar angles spread alike (an angle depends on
// the seed and the event's run and number only). An event keeps its number
// of the whole file. Each part's weights follow the rule of a whole sample
// (sample.h) applied to the part alone: an event of bin k weighs
//
//   w_k = (sigma_k / n_k) / (sigma / n),
//
// n_k the bin's events in the part and n the part's; so the part alone,
// with the cross-section sigma of the whole sample and its own n events,
// stands for sigma, each bin with its own share.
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
};

// The whole sample in one file.
FileShare whole_sample(const Sample& sample);

// The sample dealt into `parts` parts (at least one): all of them, counted
// by going through the order of the events once.
std::vector<FileShare> deal_into_parts(const Sample& sample, const ExportOptions& options,
                                       int64_t parts);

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
// not committed. Every worker reads all the runs and writes only its part's
// events, so the bytes of a part do not depend on the workers. The first
// failure stops the others; the failure of the part of lowest number is
// thrown (ExportError) once all have ended. Shows the progress, all parts
// together, on `display` as of `subject`.
void write_parts(const Sample& sample, const ExportOptions& options,
                 const std::vector<FileShare>& shares, const std::vector<OutputFile*>& outputs,
                 int workers, const std::string& subject, const ProgressDisplay& display);

}  // namespace pi0hepmc
