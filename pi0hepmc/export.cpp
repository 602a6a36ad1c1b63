#include "pi0hepmc/export.h"

#include <HepMC3/Attribute.h>
#include <HepMC3/GenCrossSection.h>
#include <HepMC3/GenEvent.h>
#include <HepMC3/GenParticle.h>
#include <HepMC3/GenRunInfo.h>
#include <HepMC3/GenVertex.h>
#include <HepMC3/Setup.h>
#include <HepMC3/WriterAscii.h>
#include <HepMC3/WriterAsciiHepMC2.h>

#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "pi0hepmc/decimal.h"
#include "pi0hepmc/event_order.h"
#include "pi0hepmc/events_file.h"
#include "pi0hepmc/polar_angle.h"
#include "xsec/model.h"

#ifndef PI0HEPMC_VERSION
#error "PI0HEPMC_VERSION must name the version"
#endif

namespace pi0hepmc {
namespace {

constexpr int kPhotonId = 22;
constexpr int kPi0Id = 111;
constexpr int kIncomingStatus = 4;
constexpr int kFinalStatus = 1;

// Check the output stream this often: a full disk stops the export soon.
constexpr int64_t kStreamCheckEvery = 65536;

// The event attributes of the process: HepMC's signal process id (the
// code IPROC, which the HepMC2 format carries in its event line too) and
// its word, readable.
const char* const kSignalProcessId = "signal_process_id";
const char* const kProcessAttribute = "process";

// HepMC3 3.1's own cross-section attribute prints 9 significant digits. This
// one prints the same four fields (cross-section, error, accepted and
// attempted events) with every digit needed to read back the same double.
class ExactCrossSection : public HepMC3::GenCrossSection {
 public:
  void set(double sigma_pb, int64_t events) {
    set_cross_section(sigma_pb, 0.0, static_cast<long>(events), static_cast<long>(events));
    text_ = shortest(sigma_pb) + " 0 " + std::to_string(events) + " " + std::to_string(events);
  }
  bool to_string(std::string& text) const override {
    text = text_;
    return true;
  }

 private:
  std::string text_;
};

// The run attributes, numbered from 1 under a prefix.
class RunAttributes {
 public:
  explicit RunAttributes(HepMC3::GenRunInfo& info) : info_(info) {}
  void text(const std::string& name, const std::string& value) {
    info_.add_attribute(name, std::make_shared<HepMC3::StringAttribute>(value));
  }
  void number(const std::string& name, double value) { text(name, shortest(value)); }
  void count(const std::string& name, uint64_t value) { text(name, std::to_string(value)); }

 private:
  HepMC3::GenRunInfo& info_;
};

std::string numbered(const char* what, size_t index) {
  return what + std::to_string(index + 1) + ".";
}

void add_random_origin(RunAttributes& attributes, const std::string& prefix,
                       const RandomOrigin& random) {
  switch (random.kind) {
    case RandomOrigin::Kind::kCounter:
      attributes.text(prefix + "random", random.text());
      attributes.count(prefix + "seed", random.seed);
      attributes.count(prefix + "job", random.job);
      attributes.count(prefix + "first", random.first);
      attributes.count(prefix + "count", random.count);
      break;
    case RandomOrigin::Kind::kLegacy:
      attributes.text(prefix + "random", random.text());
      attributes.count(prefix + "stream", random.stream);
      break;
    case RandomOrigin::Kind::kUnknown:
      attributes.text(prefix + "random", "not recorded (a run directory)");
      break;
  }
}

// What an event needs of its run while the events are written.
struct RunStream {
  std::unique_ptr<EventReader> reader;
  uint64_t next_event = 0;  // number within the run of its next event, from 0
  double weight = 0;
  double TETA_C = 0;
  double DTETA = 0;
  int IPROC = 0;
  std::string process;  // its word
};

}  // namespace

std::shared_ptr<HepMC3::GenRunInfo> make_run_info(const Sample& sample,
                                                  const ExportOptions& options) {
  auto info = std::make_shared<HepMC3::GenRunInfo>();
  info->tools().push_back({"pi0hepmc", PI0HEPMC_VERSION,
                           "pi0 events of pi0gen result files, with their cross-section"});
  info->set_weight_names({"Default"});
  RunAttributes attributes(*info);
  const pi0::SelectionPair& first = *sample.runs.front().pair;
  if (sample.processes.size() == 1) {
    attributes.text("process", std::string(first.process_text));
    attributes.count("IPROC", static_cast<uint64_t>(first.IPROC));
  }
  attributes.count("processes", sample.processes.size());
  for (size_t i = 0; i < sample.processes.size(); ++i) {
    const ProcessShare& process = sample.processes[i];
    const std::string prefix = numbered("process", i);
    attributes.count(prefix + "IPROC", static_cast<uint64_t>(process.pair->IPROC));
    attributes.text(prefix + "name", std::string(process.pair->process));
    attributes.text(prefix + "description", std::string(process.pair->process_text));
    attributes.number(prefix + "cross_section_pb", process.sigma_pb);
    attributes.count(prefix + "NEVENT", static_cast<uint64_t>(process.events));
  }
  attributes.text("target", std::string(first.nucleus.name));
  attributes.count("ITARGET", static_cast<uint64_t>(first.ITARGET));
  attributes.number("XMIN", sample.runs.front().XMIN);
  attributes.number("DX", sample.runs.front().DX);
  attributes.number("cross_section_pb", sample.sigma_pb);
  attributes.count("NEVENT", static_cast<uint64_t>(sample.events));
  attributes.text("order", options.mixed ? "mixed" : "run after run");
  attributes.text("polar_angle", options.spread ? "spread uniformly across each angle bin"
                                                : "the centre of each angle bin, as generated");
  if (options.mixed || options.spread) attributes.count("seed", options.seed);

  attributes.count("bins", sample.bins.size());
  for (size_t i = 0; i < sample.bins.size(); ++i) {
    const AngleBinShare& bin = sample.bins[i];
    const std::string prefix = numbered("bin", i);
    attributes.count(prefix + "IPROC", static_cast<uint64_t>(bin.pair->IPROC));
    attributes.number(prefix + "TETA_C", bin.TETA_C);
    attributes.number(prefix + "DTETA", bin.DTETA);
    attributes.number(prefix + "SIGMA", bin.SIGMA);
    attributes.number(prefix + "cross_section_pb", bin.sigma_pb);
    attributes.count(prefix + "NEVENT", static_cast<uint64_t>(bin.events));
    attributes.number(prefix + "weight", bin.weight);
    std::string runs;
    for (size_t run : bin.runs) {
      if (!runs.empty()) runs += ' ';
      runs += std::to_string(run + 1);
    }
    attributes.text(prefix + "runs", runs);
  }

  attributes.count("runs", sample.runs.size());
  int64_t first_event = 1;
  for (size_t i = 0; i < sample.runs.size(); ++i) {
    const RunSummary& run = sample.runs[i];
    const std::string prefix = numbered("run", i);
    attributes.text(prefix + "directory", run.directory());
    attributes.count(prefix + "bin", sample.bin_of_run[i] + 1);
    attributes.count(prefix + "IPROC", static_cast<uint64_t>(run.pair->IPROC));
    attributes.number(prefix + "TETA_C", run.TETA_C);
    attributes.number(prefix + "DTETA", run.DTETA);
    attributes.number(prefix + "SIGMA", run.SIGMA);
    attributes.count(prefix + "NEVENT", static_cast<uint64_t>(run.NEVENT));
    attributes.number(prefix + "weight", sample.bin(i).weight);
    if (!options.mixed)
      attributes.count(prefix + "first_event", static_cast<uint64_t>(first_event));
    first_event += run.NEVENT;
    add_random_origin(attributes, prefix, run.input.random);
    if (run.input.scan >= 0) {
      attributes.count(prefix + "scan", static_cast<uint64_t>(run.input.scan) + 1);
      attributes.text(prefix + "job_name", run.input.job_name);
      attributes.text(prefix + "pi0gen", run.input.pi0gen_version);
    }
  }

  attributes.count("scans", sample.scans.size());
  for (size_t i = 0; i < sample.scans.size(); ++i) {
    const ScanSummary& scan = sample.scans[i];
    const std::string prefix = numbered("scan", i);
    attributes.text(prefix + "directory", scan.directory);
    attributes.text(prefix + "definition", scan.definition);
    attributes.text(prefix + "left_out", scan.left_out);
    attributes.count(prefix + "left_out_bins", scan.left_out_count);
  }
  return info;
}

void write_sample(const Sample& sample, const ExportOptions& options, OutputFile& output,
                  const ProgressDisplay& display) {
  // The library's warnings go to standard output, which may be the event
  // file itself (the HepMC2 writer warns that its format is old).
  HepMC3::Setup::set_print_warnings(false);
  std::shared_ptr<HepMC3::GenRunInfo> info = make_run_info(sample, options);
  const pi0::TargetNucleus& nucleus = sample.runs.front().pair->nucleus;

  // One event for all: the beam photon and the target nucleus at rest go
  // into the one vertex at the origin, the pi0 comes out; per event only
  // the pi0 momentum, the event number, the weight and the process change.
  HepMC3::GenEvent event(info, HepMC3::Units::MEV, HepMC3::Units::MM);
  auto photon = std::make_shared<HepMC3::GenParticle>(
      HepMC3::FourVector(0.0, 0.0, pi0::E_GAMMA, pi0::E_GAMMA), kPhotonId, kIncomingStatus);
  auto target = std::make_shared<HepMC3::GenParticle>(
      HepMC3::FourVector(0.0, 0.0, 0.0, nucleus.mass), nucleus.pdg_id, kIncomingStatus);
  auto pion = std::make_shared<HepMC3::GenParticle>(HepMC3::FourVector(), kPi0Id, kFinalStatus);
  auto vertex = std::make_shared<HepMC3::GenVertex>();
  vertex->add_particle_in(photon);
  vertex->add_particle_in(target);
  vertex->add_particle_out(pion);
  event.add_vertex(vertex);
  auto cross_section = std::make_shared<ExactCrossSection>();
  event.set_cross_section(cross_section);
  cross_section->set(sample.sigma_pb, sample.events);
  event.weights() = {1.0};
  auto process_id = std::make_shared<HepMC3::IntAttribute>(0);
  auto process_word = std::make_shared<HepMC3::StringAttribute>("");
  event.add_attribute(kSignalProcessId, process_id);
  event.add_attribute(kProcessAttribute, process_word);

  // Every run's events.dat open at once: the mixed order takes from all.
  std::vector<RunStream> runs(sample.runs.size());
  std::vector<int64_t> counts;
  for (size_t r = 0; r < sample.runs.size(); ++r) {
    const RunSummary& run = sample.runs[r];
    RunStream& stream = runs[r];
    stream.reader = std::make_unique<EventReader>(run);
    stream.weight = sample.bin(r).weight;
    stream.TETA_C = run.TETA_C;
    stream.DTETA = run.DTETA;
    stream.IPROC = run.pair->IPROC;
    stream.process = std::string(run.pair->process);
    counts.push_back(run.NEVENT);
  }
  EventOrder order(counts, options.mixed ? std::optional<uint64_t>(options.seed) : std::nullopt);

  std::ostream& out = output.stream();
  std::unique_ptr<HepMC3::Writer> writer;
  if (options.format == Format::kHepMC2) {
    writer = std::make_unique<HepMC3::WriterAsciiHepMC2>(out, info);
  } else {
    writer = std::make_unique<HepMC3::WriterAscii>(out, info);
  }
  // An export that fails part way must not end with the closing line of a
  // complete listing: the stream is spoilt before the writer is destroyed.
  struct SpoilOnFailure {
    std::ostream& out;
    bool succeeded = false;
    ~SpoilOnFailure() {
      if (!succeeded) out.setstate(std::ios::badbit);
    }
  } spoil{out};

  Progress progress(display, sample.events, output.name(), "written");
  EventFields fields;
  int last_process = 0;
  for (int64_t n = 1; n <= sample.events; ++n) {
    const size_t r = order.next();
    RunStream& run = runs[r];
    // The run's file has its NEVENT events: the reader refuses it otherwise.
    run.reader->next(fields);
    if (options.spread) {
      const double theta = spread_polar_angle(options.seed, static_cast<uint32_t>(r),
                                              run.next_event, run.TETA_C, run.DTETA);
      const Momentum turned = turn_to_polar_angle(fields, theta);
      pion->set_momentum(HepMC3::FourVector(turned.px, turned.py, turned.pz, fields[3]));
    } else {
      // Each single-precision value goes over exactly, widened to double.
      pion->set_momentum(HepMC3::FourVector(fields[0], fields[1], fields[2], fields[3]));
    }
    ++run.next_event;
    if (run.IPROC != last_process) {
      process_id->set_value(run.IPROC);
      process_word->set_value(run.process);
      last_process = run.IPROC;
    }
    event.weights()[0] = run.weight;
    event.set_event_number(static_cast<int>(n));
    writer->write_event(event);
    if (n % kStreamCheckEvery == 0) output.check();
    progress.step();
  }
  // Each file ends after its events.
  for (RunStream& run : runs) run.reader->next(fields);
  output.check();
  spoil.succeeded = true;
  // The writer's destructor writes the closing line of the listing.
  writer.reset();
  output.check();
  progress.finish();
}

}  // namespace pi0hepmc
