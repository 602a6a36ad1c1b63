#include "generator/philox_blocks.h"

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics fill the lanes their masked forms leave alone
// from a placeholder register initialised from itself (_mm512_undefined_*),
// which -Wuninitialized reports in the compiler's own header; nothing of it
// reaches a result here, since no mask is used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pi0 {
namespace {

// The constants of Philox4x32: the two multipliers and the two key
// increments of every round (the Weyl sequence).
constexpr uint32_t kM0 = 0xD2511F53u;
constexpr uint32_t kM1 = 0xCD9E8D57u;
constexpr uint32_t kW0 = 0x9E3779B9u;
constexpr uint32_t kW1 = 0xBB67AE85u;
constexpr int kRounds = 10;

// In both vector ways a lane holds one block's word in the low half of a
// 64-bit element. The multiplications read only the low halves, so what a
// round leaves in the high halves never matters; the words are the low
// halves at the end.
//
// One round, per lane: (c0, c1, c2, c3) becomes
//   (hi(M1 c2) ^ c1 ^ k0, lo(M1 c2), hi(M0 c0) ^ c3 ^ k1, lo(M0 c0)).

// Batches of eight blocks of kCounters counters at once: counter c gives
// blocks (first[c][0] + j, first[c][1], first[c][2], first[c][3]). The
// counters' computations are independent of each other, so the processor
// overlaps them.
template <unsigned kCounters>
__attribute__((target("avx512f"))) void batches_avx512(const Philox::ctr_type* first,
                                                       const Philox::key_type& key,
                                                       BatchWords* words) {
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  __m512i c0[kCounters];
  __m512i c1[kCounters];
  __m512i c2[kCounters];
  __m512i c3[kCounters];
  for (unsigned c = 0; c < kCounters; ++c) {
    // first + j in 64 bits: its low half is first + j wrapped at 2^32.
    c0[c] = _mm512_add_epi64(_mm512_set1_epi64(first[c][0]), lanes);
    c1[c] = _mm512_set1_epi64(first[c][1]);
    c2[c] = _mm512_set1_epi64(first[c][2]);
    c3[c] = _mm512_set1_epi64(first[c][3]);
  }
  const __m512i m0 = _mm512_set1_epi64(kM0);
  const __m512i m1 = _mm512_set1_epi64(kM1);
  uint32_t k0 = key[0];
  uint32_t k1 = key[1];
  for (int round = 0; round < kRounds; ++round) {
    const __m512i key0 = _mm512_set1_epi64(k0);
    const __m512i key1 = _mm512_set1_epi64(k1);
    for (unsigned c = 0; c < kCounters; ++c) {
      const __m512i p0 = _mm512_mul_epu32(c0[c], m0);
      const __m512i p1 = _mm512_mul_epu32(c2[c], m1);
      // 0x96: the exclusive or of all three operands.
      c0[c] = _mm512_ternarylogic_epi64(_mm512_srli_epi64(p1, 32), c1[c], key0, 0x96);
      c1[c] = p1;
      c2[c] = _mm512_ternarylogic_epi64(_mm512_srli_epi64(p0, 32), c3[c], key1, 0x96);
      c3[c] = p0;
    }
    k0 += kW0;
    k1 += kW1;
  }
  // Into the order of the draws: lane j of (w0 | w1 << 32) holds words 0
  // and 1 of block j, lane j of (w2 | w3 << 32) words 2 and 3; the two are
  // then interleaved lane by lane.
  const __m512i low_half = _mm512_set1_epi64(0xFFFF'FFFF);
  const __m512i blocks_0_to_3 = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i blocks_4_to_7 = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  for (unsigned c = 0; c < kCounters; ++c) {
    const __m512i w01 =
        _mm512_or_si512(_mm512_and_si512(c0[c], low_half), _mm512_slli_epi64(c1[c], 32));
    const __m512i w23 =
        _mm512_or_si512(_mm512_and_si512(c2[c], low_half), _mm512_slli_epi64(c3[c], 32));
    _mm512_storeu_si512(words[c], _mm512_permutex2var_epi64(w01, blocks_0_to_3, w23));
    _mm512_storeu_si512(words[c] + 16, _mm512_permutex2var_epi64(w01, blocks_4_to_7, w23));
  }
}

__attribute__((target("avx512f"))) void eight_blocks_avx512(const Philox::ctr_type& first,
                                                            const Philox::key_type& key,
                                                            BatchWords& words) {
  batches_avx512<1>(&first, key, &words);
}

__attribute__((target("avx512f"))) void first_blocks_avx512(uint32_t first_event, uint32_t c2,
                                                            uint32_t c3,
                                                            const Philox::key_type& key,
                                                            BatchWords (&words)[kBatchEvents]) {
  Philox::ctr_type counters[kBatchEvents];
  for (unsigned e = 0; e < kBatchEvents; ++e) counters[e] = {{0, first_event + e, c2, c3}};
  batches_avx512<kBatchEvents>(counters, key, words);
}

__attribute__((target("avx2"))) void eight_blocks_avx2(const Philox::ctr_type& first,
                                                       const Philox::key_type& key,
                                                       BatchWords& words) {
  // Blocks 0 to 3 in the first vector of each word, 4 to 7 in the second.
  __m256i c0[2] = {_mm256_add_epi64(_mm256_set1_epi64x(first[0]), _mm256_set_epi64x(3, 2, 1, 0)),
                   _mm256_add_epi64(_mm256_set1_epi64x(first[0]), _mm256_set_epi64x(7, 6, 5, 4))};
  __m256i c1[2] = {_mm256_set1_epi64x(first[1]), _mm256_set1_epi64x(first[1])};
  __m256i c2[2] = {_mm256_set1_epi64x(first[2]), _mm256_set1_epi64x(first[2])};
  __m256i c3[2] = {_mm256_set1_epi64x(first[3]), _mm256_set1_epi64x(first[3])};
  const __m256i m0 = _mm256_set1_epi64x(kM0);
  const __m256i m1 = _mm256_set1_epi64x(kM1);
  uint32_t k0 = key[0];
  uint32_t k1 = key[1];
  for (int round = 0; round < kRounds; ++round) {
    const __m256i key0 = _mm256_set1_epi64x(k0);
    const __m256i key1 = _mm256_set1_epi64x(k1);
    for (int half = 0; half < 2; ++half) {
      const __m256i p0 = _mm256_mul_epu32(c0[half], m0);
      const __m256i p1 = _mm256_mul_epu32(c2[half], m1);
      c0[half] = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p1, 32), c1[half]), key0);
      c1[half] = p1;
      c2[half] = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p0, 32), c3[half]), key1);
      c3[half] = p0;
    }
    k0 += kW0;
    k1 += kW1;
  }
  // Into the order of the draws: element j of (w0 | w1 << 32) holds words 0
  // and 1 of block j, of (w2 | w3 << 32) words 2 and 3; the two are then
  // interleaved element by element (unpack works within 128-bit halves, so
  // the halves are put in order after it).
  const __m256i low_half = _mm256_set1_epi64x(0xFFFF'FFFF);
  for (int half = 0; half < 2; ++half) {
    const __m256i w01 =
        _mm256_or_si256(_mm256_and_si256(c0[half], low_half), _mm256_slli_epi64(c1[half], 32));
    const __m256i w23 =
        _mm256_or_si256(_mm256_and_si256(c2[half], low_half), _mm256_slli_epi64(c3[half], 32));
    const __m256i even = _mm256_unpacklo_epi64(w01, w23);  // blocks 0, 2 of the half
    const __m256i odd = _mm256_unpackhi_epi64(w01, w23);   // blocks 1, 3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + 16 * half),
                        _mm256_permute2x128_si256(even, odd, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + 16 * half + 8),
                        _mm256_permute2x128_si256(even, odd, 0x31));
  }
}

using BatchFunction = void (*)(const Philox::ctr_type&, const Philox::key_type&, BatchWords&);

// Events one after another, each batch by `eight`.
template <BatchFunction eight>
void first_blocks_one_by_one(uint32_t first_event, uint32_t c2, uint32_t c3,
                             const Philox::key_type& key, BatchWords (&words)[kBatchEvents]) {
  for (unsigned e = 0; e < kBatchEvents; ++e)
    eight(Philox::ctr_type{{0, first_event + e, c2, c3}}, key, words[e]);
}

std::vector<PhiloxBatchWay> ways_of_this_processor() {
  __builtin_cpu_init();
  std::vector<PhiloxBatchWay> ways;
  if (__builtin_cpu_supports("avx512f"))
    ways.push_back({"avx512", eight_blocks_avx512, first_blocks_avx512});
  if (__builtin_cpu_supports("avx2"))
    ways.push_back({"avx2", eight_blocks_avx2, first_blocks_one_by_one<eight_blocks_avx2>});
  ways.push_back(
      {"scalar", philox_eight_blocks_scalar, first_blocks_one_by_one<philox_eight_blocks_scalar>});
  return ways;
}

}  // namespace

void philox_eight_blocks_scalar(const Philox::ctr_type& first, const Philox::key_type& key,
                                BatchWords& words) {
  Philox::ctr_type counter = first;
  for (unsigned j = 0; j < kBatchBlocks; ++j) {
    const Philox::ctr_type block = Philox()(counter, key);
    for (unsigned w = 0; w < 4; ++w) words[4 * j + w] = block[w];
    counter[0] += 1;  // unsigned: wraps round at 2^32
  }
}

std::vector<PhiloxBatchWay> philox_batch_ways() {
  return ways_of_this_processor();
}

const PhiloxBatchWay& philox_batch_way() {
  static const PhiloxBatchWay widest = ways_of_this_processor().front();
  return widest;
}

void philox_eight_blocks(const Philox::ctr_type& first, const Philox::key_type& key,
                         BatchWords& words) {
  philox_batch_way().eight_blocks(first, key, words);
}

void philox_first_blocks(uint32_t first_event, uint32_t c2, uint32_t c3,
                         const Philox::key_type& key, BatchWords (&words)[kBatchEvents]) {
  philox_batch_way().first_blocks(first_event, c2, c3, key, words);
}

}  // namespace pi0

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
