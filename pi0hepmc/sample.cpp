#include "pi0hepmc/sample.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "pi0hepmc/decimal.h"
#include "pi0hepmc/events_file.h"
#include "pi0hepmc/legacy_stream.h"
#include "pi0hepmc/repeats.h"
#include "xsec/model.h"

namespace pi0hepmc {
namespace {

const std::string kRemedy =
    "give every run its own random numbers: distinct streams (pi0gen --stream K), or the "
    "counter-based generator with distinct job keys (pi0gen --seed S --job J)";

bool known(const RandomOrigin& origin) {
  return origin.kind != RandomOrigin::Kind::kUnknown;
}

// Recorded random numbers that overlap: the same stream, or events of one
// job under one seed that both runs made.
bool recorded_overlap(const RandomOrigin& a, const RandomOrigin& b) {
  using Kind = RandomOrigin::Kind;
  if (a.kind != b.kind || a.kind == Kind::kUnknown) return false;
  if (a.kind == Kind::kLegacy) return a.stream == b.stream;
  if (a.seed != b.seed || a.job != b.job) return false;
  return a.first < b.first + b.count && b.first < a.first + a.count;
}

void refuse(const RunSummary& run, const std::string& what, const RunSummary& other) {
  throw ExportError{run.directory(), what + " " + other.directory()};
}

// Every check of one run against the runs before it.
void check_against(const RunSummary& run, const RunSummary& other) {
  if (run.identities[0] == other.identities[0]) refuse(run, "is the same run directory as", other);
  if (run.pair->ITARGET != other.pair->ITARGET) refuse(run, "has another target than", other);
  // Each process has an XMIN and a DX of its own; the runs of one process share them.
  if (run.pair == other.pair && run.XMIN != other.XMIN)
    refuse(run,
           "has XMIN " + shortest(run.XMIN) + ", not the " + shortest(other.XMIN) +
               " of the run of the same process",
           other);
  if (run.pair == other.pair && run.DX != other.DX)
    refuse(run,
           "has DX " + shortest(run.DX) + ", not the " + shortest(other.DX) +
               " of the run of the same process",
           other);
  if (run.pair == other.pair && run.TETA_C == other.TETA_C && run.DTETA == other.DTETA &&
      run.SIGMA != other.SIGMA)
    refuse(run,
           "has the angle bin " + shortest(run.TETA_C) + " +/- " + shortest(run.DTETA) +
               " degrees with SIGMA " + shortest(run.SIGMA) + ", not the " + shortest(other.SIGMA) +
               " (other tables?) of",
           other);
  if (recorded_overlap(run.input.random, other.input.random))
    throw ExportError{run.directory(), "draws the same random numbers (" + run.input.random.text() +
                                           ") as " + other.directory() + " (" +
                                           other.input.random.text() +
                                           "): one sample counted twice; " + kRemedy};
}

// The parts of one job (one seed and key, or runs of plain directories whose
// origin is not recorded) that overlap at any offset: a run whose first
// events are, record for record, events of another run. The records of one
// job at one angle are the same in every part that makes them; two
// independent events have the same four numbers far less often than the
// same energy and azimuth (at most 6.4e-10 per pair, see repeats.h), and a
// match must go on through the next events of both, up to kHeadEvents or
// the end of either run. Runs whose random numbers are both recorded are
// compared by their records instead.
using Record = std::array<float, 4>;

uint64_t record_key(const Record& record) {
  uint64_t key = 0;
  for (float value : record) key = key * 0x9E3779B97F4A7C15u ^ std::bit_cast<uint32_t>(value);
  return key;
}

bool same_record(const Record& a, const Record& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  return true;
}

void refuse_overlap(const RunSummary& part, const RunSummary& whole, int64_t at, int64_t count) {
  const std::string which = count == 1
                                ? "its first event is event " + std::to_string(at + 1)
                                : "its first " + std::to_string(count) + " events are events " +
                                      std::to_string(at + 1) + " to " + std::to_string(at + count);
  throw ExportError{part.directory(),
                    which + " of " + whole.directory() +
                        " (the same records in the same order): overlapping parts of one job, "
                        "one sample counted twice; give the parts ranges of events that do not "
                        "overlap (pi0gen --events FIRST:COUNT), or " +
                        kRemedy};
}

void find_overlapping_parts(const std::vector<RunSummary>& runs) {
  const auto compared = [&](size_t a, size_t b) {
    return a != b && !(known(runs[a].input.random) && known(runs[b].input.random));
  };
  std::unordered_multimap<uint64_t, size_t> firsts;
  for (size_t b = 0; b < runs.size(); ++b)
    if (!runs[b].head.empty()) firsts.emplace(record_key(runs[b].head.front()), b);
  struct Candidate {
    size_t run;
    int64_t at;
    size_t matched;
  };
  for (size_t a = 0; a < runs.size(); ++a) {
    bool needed = false;
    for (size_t b = 0; b < runs.size() && !needed; ++b) needed = compared(a, b);
    if (!needed) continue;
    const RunSummary& whole = runs[a];
    EventReader reader(whole);
    EventFields fields;
    std::vector<Candidate> pending;
    for (int64_t at = 0; reader.next(fields); ++at) {
      std::vector<Candidate> going_on;
      for (Candidate& candidate : pending) {
        const RunSummary& part = runs[candidate.run];
        if (!same_record(fields, part.head[candidate.matched])) continue;
        if (++candidate.matched == part.head.size())
          refuse_overlap(part, whole, candidate.at, static_cast<int64_t>(candidate.matched));
        going_on.push_back(candidate);
      }
      pending = std::move(going_on);
      auto [begin, end] = firsts.equal_range(record_key(fields));
      for (auto found = begin; found != end; ++found) {
        const size_t b = found->second;
        if (!compared(a, b) || !same_record(fields, runs[b].head.front())) continue;
        if (runs[b].head.size() == 1) refuse_overlap(runs[b], whole, at, 1);
        pending.push_back({b, at, 1});
      }
    }
    // Matches that ran to the end of this run: its last events are the
    // other's first ones.
    for (const Candidate& candidate : pending)
      refuse_overlap(runs[candidate.run], whole, candidate.at,
                     static_cast<int64_t>(candidate.matched));
  }
}

// The runs of one job of the counter-based generator are one source of
// events, by their first event; any other run a source of its own.
void make_sources(Sample& sample) {
  std::map<std::tuple<uint64_t, uint64_t, size_t>, size_t> of_job;
  sample.source_of_run.assign(sample.runs.size(), 0);
  for (size_t r = 0; r < sample.runs.size(); ++r) {
    const RandomOrigin& origin = sample.runs[r].input.random;
    size_t source = sample.sources.size();
    if (origin.kind == RandomOrigin::Kind::kCounter && !origin.inferred) {
      const auto key = std::make_tuple(origin.seed, origin.job, sample.bin_of_run[r]);
      const auto [found, added] = of_job.emplace(key, source);
      source = found->second;
      if (added) {
        EventSource job;
        job.job = true;
        job.seed = origin.seed;
        job.job_key = origin.job;
        sample.sources.push_back(job);
      }
    } else {
      sample.sources.emplace_back();
    }
    sample.source_of_run[r] = source;
    sample.sources[source].runs.push_back(r);
    sample.sources[source].events += sample.runs[r].NEVENT;
  }
  for (EventSource& source : sample.sources)
    std::stable_sort(source.runs.begin(), source.runs.end(), [&](size_t a, size_t b) {
      return sample.runs[a].input.random.first < sample.runs[b].input.random.first;
    });
}

}  // namespace

double bin_cross_section_pb(double SIGMA, double DTETA) {
  return pi0::bin_cross_section(SIGMA, DTETA) * 1e6;
}

std::pair<double, double> Sample::weight_range() const {
  double low = 0;
  double high = 0;
  bool any = false;
  for (const AngleBinShare& bin : bins) {
    if (bin.events == 0) continue;
    low = any ? std::min(low, bin.weight) : bin.weight;
    high = any ? std::max(high, bin.weight) : bin.weight;
    any = true;
  }
  return {low, high};
}

Sample combine_runs(std::vector<RunSummary> runs, std::vector<ScanSummary> scans,
                    EventsCheck events) {
  Sample sample;
  sample.scans = std::move(scans);
  RepeatDetector repeats;
  // A run directory records no random numbers: one that drew from a legacy
  // stream is placed on it from its events.
  for (RunSummary& run : runs) {
    if (run.input.random.kind != RandomOrigin::Kind::kUnknown) continue;
    if (const std::optional<uint32_t> stream = legacy_stream_of(run)) {
      run.input.random.kind = RandomOrigin::Kind::kLegacy;
      run.input.random.stream = *stream;
      run.input.random.inferred = true;
    }
  }
  using BinKey = std::tuple<int, double, double>;  // IPROC, TETA_C, DTETA
  std::map<BinKey, std::vector<size_t>> runs_of_bin;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunSummary& run = runs[i];
    if (run.input.scan >= 0) {
      const ScanSummary& scan = sample.scans[static_cast<size_t>(run.input.scan)];
      if (run.pair->IPROC != run.input.process || run.pair->ITARGET != scan.ITARGET)
        throw ExportError{run.directory(),
                          "holds results of IPROC " + std::to_string(run.pair->IPROC) +
                              " and ITARGET " + std::to_string(run.pair->ITARGET) +
                              ", but its scan's definition has " +
                              std::to_string(run.input.process) + " and " +
                              std::to_string(scan.ITARGET) + ": not a job of this scan"};
    }
    for (size_t j = 0; j < i; ++j) check_against(run, runs[j]);
    if (const std::optional<size_t> repeated = repeats.add(run.prints))
      throw ExportError{run.directory(),
                        "drew the same random numbers as " + runs[*repeated].directory() +
                            " (their first events have the same energies and azimuths): one "
                            "sample counted twice; " +
                            kRemedy};
    runs_of_bin[{run.pair->IPROC, run.TETA_C, run.DTETA}].push_back(i);
    sample.events += run.NEVENT;
  }
  if (sample.events > INT_MAX)
    throw ExportError{runs.back().directory(),
                      "brings the events to " + std::to_string(sample.events) +
                          ", more than the 2147483647 that HepMC3 can number"};
  // Reads whole the runs whose random numbers are not recorded: left to the
  // export that reads every record.
  if (events == EventsCheck::kEveryRecord) find_overlapping_parts(runs);

  // Exactly one scan, whole, whose events its multinomial draw shared: an
  // unweighted sample, whose cross-section counts its cells drawn empty too.
  sample.unweighted = sample.scans.size() == 1 && sample.scans.front().multinomial &&
                      std::all_of(runs.begin(), runs.end(),
                                  [](const RunSummary& run) { return run.input.scan == 0; });
  std::map<BinKey, const EmptyCell*> empty_cells;
  if (sample.unweighted)
    for (const EmptyCell& cell : sample.scans.front().empty)
      empty_cells[{cell.IPROC, cell.TETA_C, cell.DTETA}] = &cell;

  sample.bin_of_run.assign(runs.size(), 0);
  std::map<BinKey, int> merged;
  for (const auto& [key, members] : runs_of_bin) merged[key] = 0;
  for (const auto& [key, cell] : empty_cells) merged.emplace(key, 1);
  for (const auto& [key, is_empty] : merged) {
    AngleBinShare bin;
    if (is_empty) {
      const EmptyCell& cell = *empty_cells.at(key);
      bin.pair = pi0::find_pair(cell.IPROC, sample.scans.front().ITARGET);
      bin.TETA_C = cell.TETA_C;
      bin.DTETA = cell.DTETA;
      bin.SIGMA = cell.SIGMA;
    } else {
      const std::vector<size_t>& members = runs_of_bin.at(key);
      const RunSummary& first = runs[members.front()];
      bin.pair = first.pair;
      bin.TETA_C = first.TETA_C;
      bin.DTETA = first.DTETA;
      bin.SIGMA = first.SIGMA;
      for (size_t member : members) {
        bin.events += runs[member].NEVENT;
        sample.bin_of_run[member] = sample.bins.size();
      }
      bin.runs = members;
    }
    // The bin's cross-section once, however many runs make its events.
    bin.sigma_pb = bin_cross_section_pb(bin.SIGMA, bin.DTETA);
    sample.sigma_pb += bin.sigma_pb;
    if (sample.processes.empty() || sample.processes.back().pair != bin.pair)
      sample.processes.push_back({bin.pair, 0.0, 0.0, 0.0, 0});
    ProcessShare& process = sample.processes.back();
    if (!bin.runs.empty()) {
      process.XMIN = runs[bin.runs.front()].XMIN;
      process.DX = runs[bin.runs.front()].DX;
    } else if (process.events == 0) {
      // A process whose cells the draw left all empty: its definition's values.
      const ScanSummary& scan = sample.scans.front();
      for (size_t p = 0; p < scan.processes.size(); ++p)
        if (scan.processes[p] == bin.pair->IPROC)
          std::tie(process.XMIN, process.DX) = scan.limits[p];
    }
    process.sigma_pb += bin.sigma_pb;
    process.events += bin.events;
    bin.process = sample.processes.size() - 1;
    sample.bins.push_back(std::move(bin));
  }
  const double total_events = static_cast<double>(sample.events);
  for (AngleBinShare& bin : sample.bins) {
    if (sample.unweighted || bin.events == 0) {
      bin.weight = 1.0;
    } else {
      bin.weight =
          (bin.sigma_pb * total_events) / (sample.sigma_pb * static_cast<double>(bin.events));
    }
  }
  sample.runs = std::move(runs);
  make_sources(sample);
  return sample;
}

}  // namespace pi0hepmc
