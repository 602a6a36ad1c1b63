#pragma once
// The order in which the events of the runs go into the file: run after
// run, or mixed. Mixed, the next event comes from run k with probability
// proportional to the events run k has left, each run's own events staying
// in their order, so that any first N events and any slice of the file are
// a fair sample of the whole. The choice for output event n (from 0) takes
// the draws of Philox blocks (n mod 2^32, n div 2^32, a, kMixingBlocks),
// a = 0, 1, ...: a uniform integer below the events left, by the
// multiply-and-shift of a 64-bit draw with the rejection that makes it
// exact. The runs' remaining events are kept in a Fenwick tree, so each
// choice takes a time in log(runs) and the memory grows with the runs
// only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pi0hepmc {

class EventOrder {
 public:
  // `events[k]`: the events of run k. Without a seed, run after run.
  EventOrder(const std::vector<int64_t>& events, std::optional<uint64_t> mixing_seed);

  // The run of the next event; call it exactly as many times as there are
  // events.
  size_t next();

 private:
  uint64_t uniform_below(uint64_t bound);
  size_t find(uint64_t rank) const;  // the run holding the rank-th event left
  void take_one(size_t run);

  std::optional<uint64_t> seed_;
  std::vector<int64_t> left_;   // run after run: events left of each run
  std::vector<uint64_t> tree_;  // Fenwick tree of the events left, from 1
  size_t top_bit_ = 0;          // largest power of two within the tree
  uint64_t remaining_ = 0;
  uint64_t position_ = 0;  // number of the next output event
  size_t current_ = 0;     // run after run: the run being written
};

}  // namespace pi0hepmc
