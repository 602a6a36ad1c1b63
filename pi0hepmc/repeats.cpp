#include "pi0hepmc/repeats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace pi0hepmc {
namespace {

// Azimuths fall into cells as wide as the tolerance: two within it lie in
// the same cell or in neighbouring ones.
int64_t cell_of(double phi) {
  return static_cast<int64_t>(std::floor(phi / kAzimuthTolerance));
}

uint64_t key_of(float EPI0, int64_t cell) {
  return (uint64_t{std::bit_cast<uint32_t>(EPI0)} << 32) ^
         static_cast<uint64_t>(static_cast<uint32_t>(cell));
}

struct Entry {
  size_t run;
  double phi;
};

}  // namespace

struct RepeatDetector::Table {
  std::unordered_multimap<uint64_t, Entry> events;
  std::vector<size_t> print_sizes;  // by run
};

RepeatDetector::RepeatDetector() : table_(std::make_unique<Table>()) {}
RepeatDetector::~RepeatDetector() = default;

std::optional<size_t> RepeatDetector::add(const std::vector<EventPrint>& print) {
  Table& table = *table_;
  const size_t run = table.print_sizes.size();
  // Matches with each earlier run, each event of this print counted once
  // per earlier run.
  std::vector<size_t> matches(run, 0);
  std::vector<size_t> matched_here;
  for (const EventPrint& event : print) {
    matched_here.clear();
    const int64_t cell = cell_of(event.phi);
    for (int64_t neighbour = cell - 1; neighbour <= cell + 1; ++neighbour) {
      auto [begin, end] = table.events.equal_range(key_of(event.EPI0, neighbour));
      for (auto at = begin; at != end; ++at) {
        const Entry& other = at->second;
        if (std::fabs(other.phi - event.phi) > kAzimuthTolerance) continue;
        if (std::find(matched_here.begin(), matched_here.end(), other.run) != matched_here.end())
          continue;
        matched_here.push_back(other.run);
        ++matches[other.run];
      }
    }
  }
  std::optional<size_t> repeated;
  for (size_t other = 0; other < run && !repeated; ++other) {
    const size_t needed = std::min({kMatchesNeeded, print.size(), table.print_sizes[other]});
    if (needed > 0 && matches[other] >= needed) repeated = other;
  }
  for (const EventPrint& event : print)
    table.events.emplace(key_of(event.EPI0, cell_of(event.phi)), Entry{run, event.phi});
  table.print_sizes.push_back(print.size());
  return repeated;
}

}  // namespace pi0hepmc
