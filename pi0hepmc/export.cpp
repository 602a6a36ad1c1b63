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

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <optional>
#include <system_error>
#include <thread>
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
  // The range of its records that the file takes; none when it takes none.
  std::unique_ptr<EventRange> reader;
  int64_t taken = 0;        // how many records the range holds
  uint64_t next_event = 0;  // number within the run of its next event, from 0
  // Its events' identity for their polar angles: a part of a job of the
  // counter-based generator numbers them as the whole job does, under the
  // job's seed and key; any other run by its own number in the export.
  bool of_job = false;
  uint64_t seed = 0;
  uint64_t job = 0;
  uint64_t first = 0;
  double weight = 0;
  double TETA_C = 0;
  double DTETA = 0;
  int IPROC = 0;
  std::string process;  // its word
};

}  // namespace

namespace {

// The order of the sample's events, as the options ask: of its sources (a
// job's parts together, as the job run whole), each source's events in the
// order of the job.
EventOrder event_order(const Sample& sample, const ExportOptions& options) {
  std::vector<int64_t> counts;
  counts.reserve(sample.sources.size());
  for (const EventSource& source : sample.sources) counts.push_back(source.events);
  return EventOrder(counts, options.mixed ? std::optional<uint64_t>(options.seed) : std::nullopt);
}

// Which run of a source holds the next event a file takes of it.
struct SourceCursor {
  size_t at = 0;     // in EventSource::runs
  int64_t left = 0;  // events of that run's range not yet taken
};

// The run of the next event a file takes of source `s`.
size_t next_run(const Sample& sample, const std::vector<RunStream>& runs,
                std::vector<SourceCursor>& cursors, size_t s) {
  const EventSource& source = sample.sources[s];
  SourceCursor& cursor = cursors[s];
  while (cursor.left == 0) cursor.left = runs[source.runs[++cursor.at]].taken;
  --cursor.left;
  return source.runs[cursor.at];
}

// Goes through the order once and counts the places of parts [from, to) of
// `parts`: their events, of each bin and of each source; and, of each
// source, the events the parts before `from` take. Gives parts [from, to).
std::vector<FileShare> deal(const Sample& sample, const ExportOptions& options, int64_t parts,
                            int64_t from, int64_t to) {
  const size_t sources = sample.sources.size();
  std::vector<FileShare> shares(static_cast<size_t>(to - from));
  for (size_t p = 0; p < shares.size(); ++p) {
    shares[p].part = from + static_cast<int64_t>(p) + 1;
    shares[p].parts = parts;
    shares[p].bin_events.assign(sample.bins.size(), 0);
    shares[p].source_events.assign(sources, 0);
  }
  std::vector<int64_t> before(sources, 0);
  // The bin of each source: all runs of a source are of one bin.
  std::vector<size_t> bin_of_source(sources);
  for (size_t s = 0; s < sources; ++s)
    bin_of_source[s] = sample.bin_of_run[sample.sources[s].runs.front()];
  EventOrder order = event_order(sample, options);
  int64_t part = 0;
  for (int64_t m = 0; m < sample.events; ++m) {
    const size_t s = order.next();
    if (part < from) {
      ++before[s];
    } else if (part < to) {
      FileShare& share = shares[static_cast<size_t>(part - from)];
      ++share.events;
      ++share.bin_events[bin_of_source[s]];
      ++share.source_events[s];
    }
    if (++part == parts) part = 0;
  }
  for (FileShare& share : shares) {
    share.source_first = before;
    for (size_t s = 0; s < sources; ++s) before[s] += share.source_events[s];
    // Every event keeps the weight it has in the one file, so that the parts
    // together are that file's events to the last bit; a part stands for the
    // sample's cross-section through the sum of its own weights.
    for (const AngleBinShare& bin : sample.bins) share.bin_weights.push_back(bin.weight);
  }
  return shares;
}

}  // namespace

FileShare whole_sample(const Sample& sample) {
  FileShare share;
  share.events = sample.events;
  for (const AngleBinShare& bin : sample.bins) {
    share.bin_events.push_back(bin.events);
    share.bin_weights.push_back(bin.weight);
  }
  for (const EventSource& source : sample.sources) {
    share.source_first.push_back(0);
    share.source_events.push_back(source.events);
  }
  return share;
}

std::vector<FileShare> deal_into_parts(const Sample& sample, const ExportOptions& options,
                                       int64_t parts) {
  return deal(sample, options, parts, 0, parts);
}

FileShare deal_one_part(const Sample& sample, const ExportOptions& options, int64_t parts,
                        int64_t part) {
  return std::move(deal(sample, options, parts, part - 1, part).front());
}

namespace {

// The sum of the weights of a file's events, bin by bin in the order of the
// bins.
double sum_of_weights(const FileShare& share) {
  double sum = 0;
  for (size_t k = 0; k < share.bin_events.size(); ++k)
    sum += static_cast<double>(share.bin_events[k]) * share.bin_weights[k];
  return sum;
}

}  // namespace

std::shared_ptr<HepMC3::GenRunInfo> make_run_info(const Sample& sample,
                                                  const ExportOptions& options,
                                                  const FileShare& share) {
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
    attributes.number(prefix + "XMIN", process.XMIN);
    attributes.number(prefix + "DX", process.DX);
    attributes.number(prefix + "cross_section_pb", process.sigma_pb);
    int64_t in_file = 0;
    for (size_t k = 0; k < sample.bins.size(); ++k)
      if (sample.bins[k].pair == process.pair) in_file += share.bin_events[k];
    attributes.count(prefix + "NEVENT", static_cast<uint64_t>(in_file));
    if (share.parts > 0)
      attributes.count(prefix + "sample_NEVENT", static_cast<uint64_t>(process.events));
  }
  attributes.text("target", std::string(first.nucleus.name));
  attributes.count("ITARGET", static_cast<uint64_t>(first.ITARGET));
  // One XMIN and DX for the whole sample when its processes share them.
  bool shared = true;
  for (const ProcessShare& process : sample.processes)
    shared = shared && process.XMIN == sample.processes.front().XMIN &&
             process.DX == sample.processes.front().DX;
  if (shared) {
    attributes.number("XMIN", sample.processes.front().XMIN);
    attributes.number("DX", sample.processes.front().DX);
  }
  attributes.number("cross_section_pb", sample.sigma_pb);
  attributes.text("weights",
                  sample.unweighted
                      ? "every event 1: an unweighted sample, one multinomial draw over the "
                        "bins of one scan"
                      : "(sigma_k / N_k) / (sigma / N) for an event of bin k: a weighted sample");
  attributes.count("NEVENT", static_cast<uint64_t>(share.events));
  if (share.parts > 0) {
    attributes.count("sample_NEVENT", static_cast<uint64_t>(sample.events));
    attributes.count("part", static_cast<uint64_t>(share.part));
    attributes.count("parts", static_cast<uint64_t>(share.parts));
    attributes.text("deal", "place m of the whole sample's order (from 0) in part (m mod " +
                                std::to_string(share.parts) +
                                ") + 1, numbered m + 1; of each run (the runs of a job "
                                "together), a part takes the events after those of the parts "
                                "before it");
    attributes.text("part_weights",
                    "those of the whole sample; a selection of this part stands for sigma * (its "
                    "sum of weights) / sum_of_weights");
    attributes.number("sum_of_weights", sum_of_weights(share));
  }
  attributes.text("order", options.mixed ? "mixed" : "run after run");
  attributes.text("polar_angle", options.spread ? "spread uniformly across each angle bin"
                                                : "the centre of each angle bin, as generated");
  if (options.mixed || options.spread || share.parts > 0) attributes.count("seed", options.seed);

  attributes.count("bins", sample.bins.size());
  for (size_t i = 0; i < sample.bins.size(); ++i) {
    const AngleBinShare& bin = sample.bins[i];
    const std::string prefix = numbered("bin", i);
    attributes.count(prefix + "IPROC", static_cast<uint64_t>(bin.pair->IPROC));
    attributes.number(prefix + "TETA_C", bin.TETA_C);
    attributes.number(prefix + "DTETA", bin.DTETA);
    attributes.number(prefix + "SIGMA", bin.SIGMA);
    attributes.number(prefix + "cross_section_pb", bin.sigma_pb);
    attributes.count(prefix + "NEVENT", static_cast<uint64_t>(share.bin_events[i]));
    if (share.parts > 0)
      attributes.count(prefix + "sample_NEVENT", static_cast<uint64_t>(bin.events));
    attributes.number(prefix + "weight", share.bin_weights[i]);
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
    attributes.number(prefix + "weight", share.bin_weights[sample.bin_of_run[i]]);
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

namespace {

// The range of each run's records that a file takes: of each source, its
// events [source_first, source_first + source_events) in the source's order,
// which its runs hold one after the other.
std::vector<RunStream> open_ranges(const Sample& sample, const FileShare& share) {
  std::vector<RunStream> runs(sample.runs.size());
  for (size_t s = 0; s < sample.sources.size(); ++s) {
    int64_t skip = share.source_first[s];
    int64_t left = share.source_events[s];
    for (size_t r : sample.sources[s].runs) {
      const int64_t held = sample.runs[r].NEVENT;
      const int64_t first = std::min(skip, held);
      const int64_t taken = std::min(left, held - first);
      skip -= first;
      left -= taken;
      if (taken == 0) continue;
      runs[r].reader = std::make_unique<EventRange>(sample.runs[r], first, taken);
      runs[r].taken = taken;
      runs[r].next_event = static_cast<uint64_t>(first);
    }
  }
  return runs;
}

// Each source's cursor at the first run whose range holds events.
std::vector<SourceCursor> cursors_of(const Sample& sample, const std::vector<RunStream>& runs) {
  std::vector<SourceCursor> cursors(sample.sources.size());
  for (size_t s = 0; s < sample.sources.size(); ++s) {
    const std::vector<size_t>& of_source = sample.sources[s].runs;
    SourceCursor& cursor = cursors[s];
    while (cursor.at + 1 < of_source.size() && runs[of_source[cursor.at]].taken == 0) ++cursor.at;
    cursor.left = runs[of_source[cursor.at]].taken;
  }
  return cursors;
}

template <class Step>
void write_events(const Sample& sample, const ExportOptions& options, const FileShare& share,
                  OutputFile& output, Step&& step) {
  std::shared_ptr<HepMC3::GenRunInfo> info = make_run_info(sample, options, share);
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
  cross_section->set(sample.sigma_pb, share.events);
  event.weights() = {1.0};
  auto process_id = std::make_shared<HepMC3::IntAttribute>(0);
  auto process_word = std::make_shared<HepMC3::StringAttribute>("");
  event.add_attribute(kSignalProcessId, process_id);
  event.add_attribute(kProcessAttribute, process_word);

  // The events.dat of every run this file takes events of open at once, each
  // at its range of records: the mixed order takes from all.
  std::vector<RunStream> runs = open_ranges(sample, share);
  for (size_t r = 0; r < sample.runs.size(); ++r) {
    const RunSummary& run = sample.runs[r];
    RunStream& stream = runs[r];
    stream.weight = share.bin_weights[sample.bin_of_run[r]];
    stream.TETA_C = run.TETA_C;
    stream.DTETA = run.DTETA;
    stream.IPROC = run.pair->IPROC;
    stream.process = std::string(run.pair->process);
    const EventSource& source = sample.sources[sample.source_of_run[r]];
    if (source.job) {
      stream.of_job = true;
      stream.seed = source.seed;
      stream.job = source.job_key;
      stream.first = run.input.random.first;
    }
  }
  EventOrder order = event_order(sample, options);
  std::vector<SourceCursor> cursors = cursors_of(sample, runs);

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

  // A part takes every parts-th event from its own; the whole file, all.
  const uint64_t stride = share.parts > 0 ? static_cast<uint64_t>(share.parts) : 1;
  uint64_t turn = share.part > 0 ? static_cast<uint64_t>(share.part) - 1 : 0;
  EventFields fields;
  int last_process = 0;
  for (int64_t n = 1; n <= sample.events; ++n) {
    const size_t s = order.next();
    if (turn != 0) {
      --turn;
      continue;
    }
    turn = stride - 1;
    const size_t r = next_run(sample, runs, cursors, s);
    RunStream& run = runs[r];
    // The range holds the events the order takes of it, and its file its
    // NEVENT records: the reader refuses the file otherwise.
    run.reader->next(fields);
    if (options.spread) {
      const double theta = run.of_job
                               ? job_polar_angle(options.seed, run.seed, run.job,
                                                 run.first + run.next_event, run.TETA_C, run.DTETA)
                               : spread_polar_angle(options.seed, static_cast<uint32_t>(r),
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
    step();
  }
  output.check();
  spoil.succeeded = true;
  // The writer's destructor writes the closing line of the listing.
  writer.reset();
  output.check();
}

}  // namespace

void write_sample(const Sample& sample, const ExportOptions& options, OutputFile& output,
                  const ProgressDisplay& display) {
  // The library's warnings go to standard output, which may be the event
  // file itself (the HepMC2 writer warns that its format is old).
  HepMC3::Setup::set_print_warnings(false);
  Progress progress(display, sample.events, output.name(), "written");
  write_events(sample, options, whole_sample(sample), output, [&] { progress.step(); });
  progress.finish();
}

namespace {

// A worker leaves its part when another has failed.
struct Stopped {};

// What the workers share: the next part to take, the events written by all
// (counted in batches, for the progress display), the stop, and the end of
// each part.
class PartWork {
 public:
  explicit PartWork(size_t parts) : failures_(parts) {}

  // The next part to write, or none.
  std::optional<size_t> take() {
    const size_t part = next_.fetch_add(1);
    if (part >= failures_.size() || stop_.load()) return std::nullopt;
    return part;
  }
  void add_written(int64_t events) { written_.fetch_add(events, std::memory_order_relaxed); }
  int64_t written() const { return written_.load(std::memory_order_relaxed); }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  void fail(size_t part, ExportError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[part] = std::move(error);
    stop_.store(true);
  }
  void worker_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
    ended_signal_.notify_all();
  }
  // Waits up to `wait` for every one of `workers` to end; true once they have.
  bool wait_for(int workers, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_signal_.wait_for(lock, wait, [&] { return ended_ == workers; });
  }
  // The failure of the part of lowest number, if any; call once all ended.
  const std::optional<ExportError>* first_failure() const {
    for (const std::optional<ExportError>& failure : failures_)
      if (failure) return &failure;
    return nullptr;
  }

 private:
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  int ended_ = 0;
  std::vector<std::optional<ExportError>> failures_;
};

// Events a worker counts before it adds them to the shared count and looks
// at the stop.
constexpr int64_t kWorkerBatch = 1024;

void write_parts_of_worker(const Sample& sample, const ExportOptions& options,
                           const std::vector<FileShare>& shares,
                           const std::vector<OutputFile*>& outputs, PartWork& work) {
  while (const std::optional<size_t> part = work.take()) {
    int64_t batch = 0;
    try {
      write_events(sample, options, shares[*part], *outputs[*part], [&] {
        if (++batch < kWorkerBatch) return;
        work.add_written(batch);
        batch = 0;
        if (work.stopped()) throw Stopped{};
      });
      work.add_written(batch);
      outputs[*part]->close();
    } catch (const Stopped&) {
      break;
    } catch (const ExportError& error) {
      work.fail(*part, error);
    } catch (const std::exception& error) {
      work.fail(*part, ExportError{outputs[*part]->name(), error.what()});
    }
  }
  work.worker_ended();
}

}  // namespace

void write_parts(const Sample& sample, const ExportOptions& options,
                 const std::vector<FileShare>& shares, const std::vector<OutputFile*>& outputs,
                 int workers, const std::string& subject, const ProgressDisplay& display) {
  HepMC3::Setup::set_print_warnings(false);
  int64_t total = 0;
  for (const FileShare& share : shares) total += share.events;
  const int threads =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), shares.size()));
  PartWork work(shares.size());
  std::vector<std::thread> started;
  try {
    for (int t = 0; t < threads; ++t)
      started.emplace_back(write_parts_of_worker, std::cref(sample), std::cref(options),
                           std::cref(shares), std::cref(outputs), std::ref(work));
  } catch (const std::system_error& error) {
    // Fewer threads than asked do the same work; none at all is a failure.
    if (started.empty())
      throw ExportError{subject, std::string("cannot start a worker (") + error.what() + ")"};
  }
  const int running = static_cast<int>(started.size());
  Progress progress(display, total, subject, "written");
  while (!work.wait_for(running, std::chrono::milliseconds(200))) progress.set_done(work.written());
  for (std::thread& thread : started) thread.join();
  if (const std::optional<ExportError>* failure = work.first_failure()) throw **failure;
  progress.set_done(work.written());
  progress.finish();
}

}  // namespace pi0hepmc
