#include "pi0hepmc/sample.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <tuple>

#include "pi0hepmc/decimal.h"
#include "pi0hepmc/repeats.h"
#include "xsec/model.h"

namespace pi0hepmc {
namespace {

const std::string kRemedy =
    "give every run its own random numbers: distinct streams (pi0gen --stream K), or the "
    "counter-based generator with distinct job keys (pi0gen --seed S --job J)";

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
  if (run.XMIN != other.XMIN)
    refuse(run, "has XMIN " + shortest(run.XMIN) + ", not the " + shortest(other.XMIN) + " of",
           other);
  if (run.DX != other.DX)
    refuse(run, "has DX " + shortest(run.DX) + ", not the " + shortest(other.DX) + " of", other);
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

}  // namespace

double bin_cross_section_pb(double SIGMA, double DTETA) {
  return pi0::bin_cross_section(SIGMA, DTETA) * 1e6;
}

Sample combine_runs(std::vector<RunSummary> runs, std::vector<ScanSummary> scans) {
  Sample sample;
  sample.scans = std::move(scans);
  RepeatDetector repeats;
  using BinKey = std::tuple<int, double, double>;  // IPROC, TETA_C, DTETA
  std::map<BinKey, std::vector<size_t>> runs_of_bin;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunSummary& run = runs[i];
    if (run.input.scan >= 0) {
      const ScanSummary& scan = sample.scans[static_cast<size_t>(run.input.scan)];
      if (run.pair->IPROC != scan.IPROC || run.pair->ITARGET != scan.ITARGET)
        throw ExportError{run.directory(),
                          "holds results of IPROC " + std::to_string(run.pair->IPROC) +
                              " and ITARGET " + std::to_string(run.pair->ITARGET) +
                              ", but the definition of its scan has " + std::to_string(scan.IPROC) +
                              " and " + std::to_string(scan.ITARGET) + ": not a job of this scan"};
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

  sample.bin_of_run.assign(runs.size(), 0);
  for (const auto& [key, members] : runs_of_bin) {
    AngleBinShare bin;
    const RunSummary& first = runs[members.front()];
    bin.pair = first.pair;
    bin.TETA_C = first.TETA_C;
    bin.DTETA = first.DTETA;
    bin.SIGMA = first.SIGMA;
    // The bin's cross-section once, however many runs make its events.
    bin.sigma_pb = bin_cross_section_pb(bin.SIGMA, bin.DTETA);
    for (size_t member : members) {
      bin.events += runs[member].NEVENT;
      sample.bin_of_run[member] = sample.bins.size();
    }
    bin.runs = members;
    sample.sigma_pb += bin.sigma_pb;
    if (sample.processes.empty() || sample.processes.back().pair != bin.pair)
      sample.processes.push_back({bin.pair, 0.0, 0});
    sample.processes.back().sigma_pb += bin.sigma_pb;
    sample.processes.back().events += bin.events;
    sample.bins.push_back(std::move(bin));
  }
  const double total_events = static_cast<double>(sample.events);
  for (AngleBinShare& bin : sample.bins)
    bin.weight =
        (bin.sigma_pb * total_events) / (sample.sigma_pb * static_cast<double>(bin.events));
  sample.runs = std::move(runs);
  return sample;
}

}  // namespace pi0hepmc
