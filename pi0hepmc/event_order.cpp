#include "pi0hepmc/event_order.h"

#include "pi0hepmc/draws.h"

namespace pi0hepmc {
namespace {

// The 128-bit product a * b as its two halves.
void multiply(uint64_t a, uint64_t b, uint64_t& high, uint64_t& low) {
  const uint64_t a_low = a & 0xFFFF'FFFFu;
  const uint64_t a_high = a >> 32;
  const uint64_t b_low = b & 0xFFFF'FFFFu;
  const uint64_t b_high = b >> 32;
  const uint64_t low_low = a_low * b_low;
  const uint64_t high_low = a_high * b_low;
  const uint64_t low_high = a_low * b_high;
  const uint64_t middle = (low_low >> 32) + (high_low & 0xFFFF'FFFFu) + (low_high & 0xFFFF'FFFFu);
  low = (middle << 32) | (low_low & 0xFFFF'FFFFu);
  high = a_high * b_high + (high_low >> 32) + (low_high >> 32) + (middle >> 32);
}

}  // namespace

EventOrder::EventOrder(const std::vector<int64_t>& events, std::optional<uint64_t> mixing_seed)
    : seed_(mixing_seed), left_(events) {
  for (int64_t n : events) remaining_ += static_cast<uint64_t>(n);
  if (!seed_) return;
  // A Fenwick tree built in one pass: node i holds the events of the runs
  // (i - lowbit(i), i].
  tree_.assign(events.size() + 1, 0);
  for (size_t i = 1; i <= events.size(); ++i) {
    tree_[i] += static_cast<uint64_t>(events[i - 1]);
    const size_t parent = i + (i & (~i + 1));
    if (parent <= events.size()) tree_[parent] += tree_[i];
  }
  top_bit_ = 1;
  while (top_bit_ * 2 <= events.size()) top_bit_ *= 2;
}

size_t EventOrder::next() {
  if (!seed_) {
    while (left_[current_] == 0) ++current_;
    --left_[current_];
    ++position_;
    return current_;
  }
  const size_t run = find(uniform_below(remaining_));
  take_one(run);
  ++position_;
  return run;
}

uint64_t EventOrder::uniform_below(uint64_t bound) {
  // x * bound / 2^64 is uniform below bound once the few x whose low part
  // falls below 2^64 mod bound are rejected.
  const uint64_t threshold = (0 - bound) % bound;
  const auto low = static_cast<uint32_t>(position_ & 0xFFFF'FFFFu);
  const auto high = static_cast<uint32_t>(position_ >> 32);
  for (uint32_t attempt = 0;; ++attempt) {
    const pi0::Philox::ctr_type block = export_block(*seed_, low, high, attempt, kMixingBlocks);
    for (int half = 0; half < 2; ++half) {
      const uint64_t x = join(block[2 * half], block[2 * half + 1]);
      uint64_t high_part = 0;
      uint64_t low_part = 0;
      multiply(x, bound, high_part, low_part);
      if (low_part >= threshold) return high_part;
    }
  }
}

size_t EventOrder::find(uint64_t rank) const {
  // The largest index whose prefix sum is at most `rank`; the run after it
  // holds the event.
  size_t index = 0;
  for (size_t step = top_bit_; step > 0; step /= 2) {
    const size_t next = index + step;
    if (next < tree_.size() && tree_[next] <= rank) {
      index = next;
      rank -= tree_[next];
    }
  }
  return index;  // run `index` (from 0) is node index + 1
}

void EventOrder::take_one(size_t run) {
  for (size_t i = run + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] -= 1;
  --remaining_;
}

}  // namespace pi0hepmc
