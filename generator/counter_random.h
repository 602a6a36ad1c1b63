#pragma once
// The counter-based random source of production runs (pi0gen --seed S),
// Philox4x32-10 of the Random123 library. Unlike the legacy sequence it has
// no state that runs from event to event: the draws of an event are a pure
// function of the seed, the job key and the event's number, so any part of
// a job's events can be generated alone and gives the same events as a run
// of the whole job.
//
// The draws of event i (counted from 0 within the job) of job J under seed
// S come from the Philox blocks with key (S mod 2^32, S div 2^32) and
// counter (b, i, J mod 2^32, J div 2^32) for b = 0, 1, 2, ...: each block
// gives four draws, its four 32-bit words in order, and a word's top 24 bits
// k give the draw k * 2^-24, in [0, 1 - 2^-24] like a draw of the legacy
// source. An event has 2^32 blocks, 2^34 draws (about 8.6e9 trials); an
// event that needs more is stopped by the sampler instead of repeating
// draws.
#include <cstdint>

#include "generator/philox_blocks.h"

namespace pi0 {

// Which draws a run takes: the seed, and the job whose events it makes.
struct CounterKey {
  uint64_t seed = 0;
  uint64_t job = 0;
};

// One block of Philox4x32-10: four 32-bit words of a counter under a key.
inline Philox::ctr_type philox_block(const Philox::ctr_type& counter, const Philox::key_type& key) {
  return Philox()(counter, key);
}

class EventDraws {
 public:
  // The draws of `event` from its first block on; a check of the last
  // blocks may start further on.
  EventDraws(const CounterKey& key, uint32_t event, uint32_t first_block = 0)
      : key_(philox_key(key)),
        counter_{{first_block, event, low(key.job), high(key.job)}},
        base_(first_block) {
    philox_eight_blocks(counter_, key_, own_words_);
    use_batch(own_words_);
  }

  // The draws of `event` whose first batch of blocks is already computed
  // (philox_first_blocks); the batch must outlive these draws.
  EventDraws(const CounterKey& key, uint32_t event, const BatchWords& first_batch)
      : key_(philox_key(key)), counter_{{0, event, low(key.job), high(key.job)}}, base_(0) {
    use_batch(first_batch);
  }

  EventDraws(const EventDraws&) = delete;
  EventDraws& operator=(const EventDraws&) = delete;

  static Philox::key_type philox_key(const CounterKey& key) {
    return {{low(key.seed), high(key.seed)}};
  }
  static uint32_t low(uint64_t value) { return static_cast<uint32_t>(value & 0xFFFF'FFFFu); }
  static uint32_t high(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

  // The top 24 bits of the next word: the next draw is this times 2^-24.
  uint32_t next_k() {
    if (next_ == end_) [[unlikely]]
      next_batch();
    return *next_++ >> 8;
  }

  // True once the event has drawn from beyond its last block: such draws
  // repeat those of its first blocks.
  bool exhausted() const { return next_ > last_own_; }

  // Draws taken so far in this event.
  uint64_t taken() const { return base_ * 4 + static_cast<uint64_t>(next_ - first_); }

 private:
  static constexpr uint64_t kBlocksPerEvent = uint64_t{1} << 32;

  // Draws from `words`, the batch whose first block is base_.
  void use_batch(const uint32_t* words) {
    first_ = next_ = words;
    end_ = words + 4 * kBatchBlocks;
    // Where the event's own blocks end within the batch.
    if (base_ + kBatchBlocks <= kBlocksPerEvent) {
      last_own_ = end_;
    } else if (base_ >= kBlocksPerEvent) {
      last_own_ = words;
    } else {
      last_own_ = words + 4 * (kBlocksPerEvent - base_);
    }
  }

  // The draws come eight blocks at a time, computed together.
  void next_batch() {
    base_ += kBatchBlocks;
    counter_[0] += kBatchBlocks;  // unsigned: wraps round at 2^32
    philox_eight_blocks(counter_, key_, own_words_);
    use_batch(own_words_);
  }

  Philox::key_type key_;
  Philox::ctr_type counter_;  // of the first block of the batch in hand
  uint64_t base_;             // that block's number, not wrapped
  // The batch in hand, in the order of the draws: [first_, end_), the next
  // draw at next_; draws past last_own_ come from beyond the event's blocks.
  const uint32_t* first_ = nullptr;
  const uint32_t* next_ = nullptr;
  const uint32_t* end_ = nullptr;
  const uint32_t* last_own_ = nullptr;
  BatchWords own_words_;
};

}  // namespace pi0
