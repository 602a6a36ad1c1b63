#pragma once
// pi0hepmc's own random numbers: blocks of Philox4x32-10, the generator of
// pi0gen --seed, under the key of the export's seed (--seed S: the key
// (S mod 2^32, S div 2^32)). A draw is a pure function of the seed and of
// what it is drawn for, never of the order of the work: the choice of the
// run of output event n, or the polar angle of event i of run r, is the
// same in an export repeated, or cut into parts.
//
// The counter's last word names what the block is for. pi0gen puts the
// upper half of its job key there, which for the keys of angle scans
// (pi0::scan_job_key: IPROC * 2^8 + ITARGET there) is far from these two
// words, so even under the seed of the generation no block of the export is
// a block of an event.
#include <cstdint>

#include "generator/counter_random.h"

namespace pi0hepmc {

inline constexpr uint64_t kDefaultSeed = 1;

inline constexpr uint32_t kMixingBlocks = 0x6D697865;    // "mixe"
inline constexpr uint32_t kAngleBlocks = 0x74686574;     // "thet"
inline constexpr uint32_t kJobAngleBlocks = 0x6A746874;  // "jtht"

inline pi0::Philox::ctr_type export_block(uint64_t seed, uint32_t word0, uint32_t word1,
                                          uint32_t word2, uint32_t purpose) {
  const pi0::Philox::key_type key{
      {static_cast<uint32_t>(seed & 0xFFFF'FFFFu), static_cast<uint32_t>(seed >> 32)}};
  const pi0::Philox::ctr_type counter{{word0, word1, word2, purpose}};
  return pi0::philox_block(counter, key);
}

// Two words of a block as one 64-bit number.
inline uint64_t join(uint32_t high, uint32_t low) {
  return (uint64_t{high} << 32) | low;
}

}  // namespace pi0hepmc
