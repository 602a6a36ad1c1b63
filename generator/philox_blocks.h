#pragma once
// Eight consecutive Philox4x32-10 blocks of one counter at once: the blocks
// whose counters are (first + j, c1, c2, c3) for j = 0 to 7 (first + j
// wrapping round at 2^32), under one key. The processor's vector unit
// computes the eight together where it can (AVX-512 or AVX2, chosen once
// when the program runs); the words are those of the Random123 library's
// Philox4x32-10 in every case, bit for bit.
#include <Random123/philox.h>

#include <cstdint>
#include <vector>

namespace pi0 {

using Philox = r123::Philox4x32;

inline constexpr unsigned kBatchBlocks = 8;

// Word w of block j is words[4 * j + w]: the words in the order they are
// drawn, block after block.
using BatchWords = uint32_t[4 * kBatchBlocks];

void philox_eight_blocks(const Philox::ctr_type& first, const Philox::key_type& key,
                         BatchWords& words);

// The first eight blocks of kBatchEvents events at once: events
// first_event + e (e from 0), counter (0, first_event + e, c2, c3). Their
// computations are independent of each other, so the processor overlaps
// them: an event's first draws cost a fraction of a batch computed alone.
inline constexpr unsigned kBatchEvents = 4;
void philox_first_blocks(uint32_t first_event, uint32_t c2, uint32_t c3,
                         const Philox::key_type& key, BatchWords (&words)[kBatchEvents]);

// A way to compute batches: the vector unit it uses ("avx512", "avx2" or
// "scalar") and its two functions.
struct PhiloxBatchWay {
  const char* kind;
  void (*eight_blocks)(const Philox::ctr_type& first, const Philox::key_type& key,
                       BatchWords& words);
  void (*first_blocks)(uint32_t first_event, uint32_t c2, uint32_t c3, const Philox::key_type& key,
                       BatchWords (&words)[kBatchEvents]);
};

// The way philox_eight_blocks and philox_first_blocks take, chosen once:
// the widest vector unit this processor has.
const PhiloxBatchWay& philox_batch_way();

// Every way this processor can take, for a check that they all give the
// library's words.
std::vector<PhiloxBatchWay> philox_batch_ways();

// The same blocks through the library alone, one by one: the reference the
// vector ways are checked against.
void philox_eight_blocks_scalar(const Philox::ctr_type& first, const Philox::key_type& key,
                                BatchWords& words);

}  // namespace pi0
