#pragma once
// From a sample to one HepMC event file: the run information, and the
// events themselves through HepMC3's own writers, in the order and with
// the polar angles the options ask for.
#include <cstdint>
#include <memory>
#include <string>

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

// Run information: the tool, the weight name and the run attributes.
std::shared_ptr<HepMC3::GenRunInfo> make_run_info(const Sample& sample,
                                                  const ExportOptions& options);

// Writes every event of the sample to `output`, one GenEvent reused for
// all, showing the progress on `display`. Every run's events.dat is open at
// once, each read through a buffer of its own. Throws ExportError.
void write_sample(const Sample& sample, const ExportOptions& options, OutputFile& output,
                  const ProgressDisplay& display);

}  // namespace pi0hepmc
