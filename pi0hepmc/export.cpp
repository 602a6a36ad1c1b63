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
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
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

// HepMC3's writer prints every real number of a particle line with one
// precision: this many digits after the point of the %e form, 9
// significant digits, as many as any single-precision value needs to read
// back as itself. Every such number an event holds is a decimal of at most
// 9 significant digits (decimal.h), so the text holds it exactly and
// HepMC3's reader gives back the double the event held. (The weight line
// gets three times the precision, up to 22 digits: every weight reads back
// exactly. The cross-section is written by its own attribute, exactly.)
// The HepMC2 writer prints the cross-section with the same precision as
// the momenta, so it keeps HepMC3's default of 16 digits.
constexpr int kParticleDigits = 8;

// A momentum component turned to its spread polar angle carries no more
// than the single precision of the fields it was computed from: it is
// rounded to the nearest single-precision value and held as that value's
// shortest decimal, as the fields are. A value beyond single precision's
// range (no field of a checked run gives one) is rounded to the writer's
// digits instead.
double turned_as_decimal(double value) {
  if (std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()))
    return single_as_decimal(static_cast<float>(value));
  return rounded_to_digits(value, kParticleDigits);
}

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
  double TETA_C = 0;
  double DTETA = 0;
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

// The pi0 of one event, its run and its number.
struct PionEvent {
  double px = 0;
  double py = 0;
  double pz = 0;
  double e = 0;
  size_t run = 0;
  int number = 0;
};

// What an event takes from its run.
struct RunLabel {
  double weight = 0;
  int IPROC = 0;
  std::string process;  // its word
};

// One GenEvent for all the events that one writer writes: the beam photon
// and the target nucleus at rest go into the one vertex at the origin, the
// pi0 comes out; per event only the pi0 momentum, the event number, the
// weight and the process change. Each particle has its generated mass set,
// so that the writer prints a number the event holds, not one computed from
// the momentum: the photon 0, the nucleus its mass to the writer's digits
// (a tenth of a keV for carbon, an eV for lead), the pi0 the generator's
// pion mass.
class EventRecord {
 public:
  EventRecord(std::shared_ptr<HepMC3::GenRunInfo> info, const Sample& sample,
              const ExportOptions& options, const FileShare& share,
              const std::vector<RunLabel>& runs)
      : event_(std::move(info), HepMC3::Units::MEV, HepMC3::Units::MM), runs_(runs) {
    const pi0::TargetNucleus& nucleus = sample.runs.front().pair->nucleus;
    auto photon = std::make_shared<HepMC3::GenParticle>(
        HepMC3::FourVector(0.0, 0.0, pi0::E_GAMMA, pi0::E_GAMMA), kPhotonId, kIncomingStatus);
    photon->set_generated_mass(0.0);
    const double nucleus_mass = options.format == Format::kHepMC3
                                    ? rounded_to_digits(nucleus.mass, kParticleDigits)
                                    : nucleus.mass;
    auto target = std::make_shared<HepMC3::GenParticle>(
        HepMC3::FourVector(0.0, 0.0, 0.0, nucleus_mass), nucleus.pdg_id, kIncomingStatus);
    target->set_generated_mass(nucleus_mass);
    pion_ = std::make_shared<HepMC3::GenParticle>(HepMC3::FourVector(), kPi0Id, kFinalStatus);
    pion_->set_generated_mass(pi0::PI0_MASS);
    auto vertex = std::make_shared<HepMC3::GenVertex>();
    vertex->add_particle_in(photon);
    vertex->add_particle_in(target);
    vertex->add_particle_out(pion_);
    event_.add_vertex(vertex);
    auto cross_section = std::make_shared<ExactCrossSection>();
    event_.set_cross_section(cross_section);
    cross_section->set(sample.sigma_pb, share.events);
    event_.weights() = {1.0};
    event_.add_attribute(kSignalProcessId, process_id_);
    event_.add_attribute(kProcessAttribute, process_word_);
  }

  const HepMC3::GenEvent& set(const PionEvent& pion) {
    pion_->set_momentum(HepMC3::FourVector(pion.px, pion.py, pion.pz, pion.e));
    const RunLabel& run = runs_[pion.run];
    if (run.IPROC != last_process_) {
      process_id_->set_value(run.IPROC);
      process_word_->set_value(run.process);
      last_process_ = run.IPROC;
    }
    event_.weights()[0] = run.weight;
    event_.set_event_number(pion.number);
    return event_;
  }

 private:
  HepMC3::GenEvent event_;
  const std::vector<RunLabel>& runs_;
  std::shared_ptr<HepMC3::GenParticle> pion_;
  std::shared_ptr<HepMC3::IntAttribute> process_id_ = std::make_shared<HepMC3::IntAttribute>(0);
  std::shared_ptr<HepMC3::StringAttribute> process_word_ =
      std::make_shared<HepMC3::StringAttribute>("");
  int last_process_ = 0;
};

std::unique_ptr<HepMC3::Writer> make_writer(Format format, std::ostream& out,
                                            std::shared_ptr<HepMC3::GenRunInfo> info) {
  if (format == Format::kHepMC2) return std::make_unique<HepMC3::WriterAsciiHepMC2>(out, info);
  auto ascii = std::make_unique<HepMC3::WriterAscii>(out, info);
  ascii->set_precision(kParticleDigits);
  return ascii;
}

// A stream buffer that appends to a string.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(std::string& text) : text_(text) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    text_.append(data, static_cast<size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

 private:
  std::string& text_;
};

// The events' text made by HepMC3's writer a batch at a time, each batch by
// a writer of its own, so that batches can be written on several threads
// and put together in order: a listing is its opening (the header and the
// run information), the events one after the other, each written alone,
// and its closing line. Every batch's writer opens and closes its listing
// as the first did; only the events between are kept.
class BatchWriter {
 public:
  BatchWriter(const Sample& sample, const ExportOptions& options, const FileShare& share,
              const std::vector<RunLabel>& runs)
      : info_(make_run_info(sample, options, share)),
        record_(info_, sample, options, share, runs),
        format_(options.format) {
    std::string listing;
    {
      StringSink sink(listing);
      std::ostream out(&sink);
      make_writer(format_, out, info_).reset();
    }
    const size_t closing_at = listing.rfind("\nHepMC::");
    if (closing_at == std::string::npos)
      throw std::logic_error("HepMC3's writer wrote no closing line");
    opening_ = listing.substr(0, closing_at + 1);
    closing_ = listing.substr(closing_at + 1);
  }

  const std::string& opening() const { return opening_; }
  const std::string& closing() const { return closing_; }

  // The text of `count` events: made in `text`, returned as the part of it
  // between the opening and the closing of the listing.
  std::string_view write(const PionEvent* events, size_t count, std::string& text) {
    text.clear();
    {
      StringSink sink(text);
      std::ostream out(&sink);
      std::unique_ptr<HepMC3::Writer> writer = make_writer(format_, out, info_);
      for (size_t i = 0; i < count; ++i) writer->write_event(record_.set(events[i]));
    }
    if (text.size() < opening_.size() + closing_.size() ||
        text.compare(0, opening_.size(), opening_) != 0 ||
        text.compare(text.size() - closing_.size(), closing_.size(), closing_) != 0)
      throw std::logic_error("HepMC3's writer opened or closed a listing otherwise");
    return std::string_view(text).substr(opening_.size(),
                                         text.size() - opening_.size() - closing_.size());
  }

 private:
  std::shared_ptr<HepMC3::GenRunInfo> info_;
  EventRecord record_;
  Format format_;
  std::string opening_;
  std::string closing_;
};

// Events read and turned before their text is made: enough that the
// writer's own opening of each batch (with the run information) costs
// little beside them, a hundred times its bytes where the memory allows;
// few, so that the memory stays small (a few batches of a few MB in
// flight) and the reading stays close to the writing.
constexpr size_t kLeastBatchEvents = 256;
constexpr size_t kMostBatchEvents = 4096;
constexpr size_t kOpeningBytesPerEvent = 4;

// A batch of events on its way to the file.
struct Batch {
  std::vector<PionEvent> events;
  std::string text;
  std::string_view events_text;  // in `text`
  bool done = false;             // its text made
};

// Batches made into text by threads of their own while the events of the
// next ones are read, and written to the file in order by the reading
// thread. A failure on a thread is thrown by the reading thread.
class TextThreads {
 public:
  TextThreads(int threads, const Sample& sample, const ExportOptions& options,
              const FileShare& share, const std::vector<RunLabel>& runs)
      : batches_(static_cast<size_t>(threads) + 1) {
    for (int t = 0; t < threads; ++t)
      writers_.push_back(std::make_unique<BatchWriter>(sample, options, share, runs));
    try {
      for (auto& writer : writers_) threads_.emplace_back([this, &writer] { work(*writer); });
    } catch (const std::system_error&) {
      // Fewer threads do the same work; none, and this thread waits for ever.
      if (threads_.empty()) throw;
    }
  }
  ~TextThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  TextThreads(const TextThreads&) = delete;
  TextThreads& operator=(const TextThreads&) = delete;

  const BatchWriter& first_writer() const { return *writers_.front(); }

  // The batch to fill next: free, since submit() waits for the text of the
  // oldest batch when every one is taken.
  Batch& next_to_fill() { return batches_[filled_ % batches_.size()]; }

  // Hands the batch filled to the threads, and writes to `out` the text of
  // those done, in order.
  void submit(std::ostream& out) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++submitted_;
    }
    changed_.notify_all();
    ++filled_;
    drain(out, filled_ - written_ == batches_.size());
  }
  // Writes the text of every batch handed over.
  void finish(std::ostream& out) { drain(out, true); }

 private:
  // Writes the batches whose text is done, the oldest first; with `wait`,
  // waits for each.
  void drain(std::ostream& out, bool wait) {
    while (written_ < filled_) {
      Batch& batch = batches_[written_ % batches_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait) changed_.wait(lock, [&] { return batch.done || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        if (!batch.done) return;
        batch.done = false;
      }
      out.write(batch.events_text.data(), static_cast<std::streamsize>(batch.events_text.size()));
      ++written_;
    }
  }

  void work(BatchWriter& writer) {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || taken_ < submitted_; });
        if (stop_) return;
        batch = &batches_[taken_ % batches_.size()];
        ++taken_;
      }
      std::exception_ptr failure;
      try {
        batch->events_text = writer.write(batch->events.data(), batch->events.size(), batch->text);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch->done = true;
        if (failure && !failure_) failure_ = failure;
      }
      changed_.notify_all();
    }
  }

  std::vector<std::unique_ptr<BatchWriter>> writers_;
  std::vector<Batch> batches_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::exception_ptr failure_;
  size_t submitted_ = 0;  // batches handed over (under the mutex)
  size_t taken_ = 0;      // batches taken by the threads (under the mutex)
  size_t filled_ = 0;     // batches handed over (the reading thread's count)
  size_t written_ = 0;    // batches written to the file (the reading thread's)
};

template <class Step>
void write_events(const Sample& sample, const ExportOptions& options, const FileShare& share,
                  OutputFile& output, int text_threads, Step&& step) {
  // The events.dat of every run this file takes events of open at once, each
  // at its range of records: the mixed order takes from all.
  std::vector<RunStream> runs = open_ranges(sample, share);
  std::vector<RunLabel> labels(sample.runs.size());
  for (size_t r = 0; r < sample.runs.size(); ++r) {
    const RunSummary& run = sample.runs[r];
    RunStream& stream = runs[r];
    labels[r].weight = share.bin_weights[sample.bin_of_run[r]];
    labels[r].IPROC = run.pair->IPROC;
    labels[r].process = std::string(run.pair->process);
    stream.TETA_C = run.TETA_C;
    stream.DTETA = run.DTETA;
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

  // The text is made on this thread, or on threads of its own while this
  // one reads.
  std::optional<TextThreads> threads;
  std::optional<BatchWriter> writer;
  if (text_threads > 1) {
    threads.emplace(text_threads, sample, options, share, labels);
  } else {
    writer.emplace(sample, options, share, labels);
  }
  const BatchWriter& opener = threads ? threads->first_writer() : *writer;
  const size_t batch_events = std::clamp(opener.opening().size() / kOpeningBytesPerEvent,
                                         kLeastBatchEvents, kMostBatchEvents);
  std::ostream& out = output.stream();
  out << opener.opening();
  Batch single;
  auto batch_to_fill = [&]() -> Batch& { return threads ? threads->next_to_fill() : single; };
  auto hand_over = [&](Batch& batch) {
    if (threads) {
      threads->submit(out);
    } else {
      const std::string_view text =
          writer->write(batch.events.data(), batch.events.size(), batch.text);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    output.check();
  };

  // A part takes every parts-th event from its own; the whole file, all.
  const uint64_t stride = share.parts > 0 ? static_cast<uint64_t>(share.parts) : 1;
  uint64_t turn = share.part > 0 ? static_cast<uint64_t>(share.part) - 1 : 0;
  EventFields fields;
  Batch* batch = nullptr;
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
    PionEvent pion;
    pion.run = r;
    pion.number = static_cast<int>(n);
    pion.e = single_as_decimal(fields[3]);
    if (options.spread) {
      const double theta = run.of_job
                               ? job_polar_angle(options.seed, run.seed, run.job,
                                                 run.first + run.next_event, run.TETA_C, run.DTETA)
                               : spread_polar_angle(options.seed, static_cast<uint32_t>(r),
                                                    run.next_event, run.TETA_C, run.DTETA);
      const Momentum turned = turn_to_polar_angle(fields, theta);
      pion.px = turned_as_decimal(turned.px);
      pion.py = turned_as_decimal(turned.py);
      pion.pz = turned_as_decimal(turned.pz);
    } else {
      // Each single-precision field as its shortest decimal: the digits of
      // events.dat.
      pion.px = single_as_decimal(fields[0]);
      pion.py = single_as_decimal(fields[1]);
      pion.pz = single_as_decimal(fields[2]);
    }
    ++run.next_event;
    if (batch == nullptr) {
      batch = &batch_to_fill();
      batch->events.clear();
    }
    batch->events.push_back(pion);
    if (batch->events.size() == batch_events) {
      hand_over(*batch);
      batch = nullptr;
    }
    step();
  }
  if (batch != nullptr) hand_over(*batch);
  if (threads) threads->finish(out);
  output.check();
  // The closing line of the listing, only after every event: an export
  // that fails part way leaves a listing without its end.
  out << opener.closing();
  output.check();
}

}  // namespace

void write_sample(const Sample& sample, const ExportOptions& options, OutputFile& output,
                  int text_threads, const ProgressDisplay& display) {
  // The library's warnings go to standard output, which may be the event
  // file itself (the HepMC2 writer warns that its format is old).
  HepMC3::Setup::set_print_warnings(false);
  Progress progress(display, sample.events, output.name(), "written");
  write_events(sample, options, whole_sample(sample), output, text_threads,
               [&] { progress.step(); });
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
      // The workers take the processors: each part's text on its worker.
      write_events(sample, options, shares[*part], *outputs[*part], 1, [&] {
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
