// The reference for kernels_bench: the 16-lane AVX-512 kernel as it was
// before the round's order was pinned and the schedule moved to memory
// (the rounds fully unrolled, the schedule in registers), kept as it was so
// that the kernel in use is timed against it side by side in one run.
// GCC 12's AVX-512 headers start unmasked operations from a deliberately
// undefined vector and then warn that it is used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <utility>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

#define MERKFIX_INLINE inline __attribute__((always_inline))

alignas(64) constexpr uint8_t kZeroBlock[64] = {};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

MERKFIX_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
MERKFIX_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}
MERKFIX_INLINE __m512i bigSigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22));
}
MERKFIX_INLINE __m512i bigSigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25));
}
MERKFIX_INLINE __m512i smallSigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
}
MERKFIX_INLINE __m512i smallSigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10));
}
// (e & f) ^ (~e & g) and the majority of a, b, c, each one instruction.
MERKFIX_INLINE __m512i ch(__m512i e, __m512i f, __m512i g) {
  return _mm512_ternarylogic_epi32(e, f, g, 0xca);
}
MERKFIX_INLINE __m512i maj(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0xe8);
}

// Round t. The eight working variables stay in place and their roles turn by
// one each round (variable r sits in slot (r - t) mod 8), so no register is
// moved; w is the ring of the last sixteen schedule words. With everything
// inlined and every index constant, both arrays live in registers.
template <int t>
MERKFIX_INLINE void round(__m512i* s, __m512i* w) {
  constexpr int a = (0 - t) & 7, b = (1 - t) & 7, c = (2 - t) & 7, d = (3 - t) & 7;
  constexpr int e = (4 - t) & 7, f = (5 - t) & 7, g = (6 - t) & 7, h = (7 - t) & 7;
  if constexpr (t >= 16) {
    w[t & 15] = add(add(w[t & 15], smallSigma0(w[(t + 1) & 15])),
                    add(w[(t + 9) & 15], smallSigma1(w[(t + 14) & 15])));
  }
  const __m512i kw = add(w[t & 15], _mm512_set1_epi32(static_cast<int>(kSha256K[t])));
  const __m512i t1 = add(add(s[h], kw), add(bigSigma1(s[e]), ch(s[e], s[f], s[g])));
  const __m512i t2 = add(bigSigma0(s[a]), maj(s[a], s[b], s[c]));
  s[d] = add(s[d], t1);
  s[h] = add(t1, t2);
}

template <int... t>
MERKFIX_INLINE void rounds(__m512i* s, __m512i* w, std::integer_sequence<int, t...>) {
  (round<t>(s, w), ...);
}

// The first two transpose stages on four byte-swapped rows r[0..3]: 32-bit
// and 64-bit interleaves within 128-bit chunks, so that chunk c of u[m]
// holds word 4c + m of the four rows.
MERKFIX_INLINE void interleave4(const __m512i* r, __m512i* u) {
  const __m512i t0 = _mm512_unpacklo_epi32(r[0], r[1]);
  const __m512i t1 = _mm512_unpackhi_epi32(r[0], r[1]);
  const __m512i t2 = _mm512_unpacklo_epi32(r[2], r[3]);
  const __m512i t3 = _mm512_unpackhi_epi32(r[2], r[3]);
  u[0] = _mm512_unpacklo_epi64(t0, t2);
  u[1] = _mm512_unpackhi_epi64(t0, t2);
  u[2] = _mm512_unpacklo_epi64(t1, t3);
  u[3] = _mm512_unpackhi_epi64(t1, t3);
}

// Sixteen 64-byte rows, one per lane, into the sixteen big-endian schedule
// words w[j] (lane i of w[j] is word j of row i). Three shuffle stages:
// 32-bit and 64-bit interleaves within 128-bit chunks, then two chunk
// permutes. Gathering each word from the sixteen rows instead (two 8-lane
// gathers per word) measured about 10% slower per call.
MERKFIX_INLINE void transpose(const uint8_t* const* rows, __m512i* w) {
  const __m512i swap =
      _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  __m512i r[16], u[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(rows[i]), swap);
    // Chunk c of u[4g + m] holds word 4c + m of rows 4g .. 4g + 3.
#pragma GCC unroll 4
  for (int g = 0; g < 4; g++) interleave4(r + 4 * g, u + 4 * g);
#pragma GCC unroll 4
  for (int m = 0; m < 4; m++) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xee);
    w[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    w[4 + m] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    w[8 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    w[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

// Writes lane i's digest to jobs[i]->out for the lanes below n: the state
// words byte-swapped, then transposed back (the inverse of the first two
// stages of transpose, then 256-bit halves put together from two chunks).
MERKFIX_INLINE void storeDigests(const __m512i* s, const HashJob* const* jobs, size_t n) {
  const __m512i swap =
      _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  __m512i a[8], u[8];
  for (int i = 0; i < 8; i++) a[i] = _mm512_shuffle_epi8(s[i], swap);
  // Chunk c of u[4g + m] holds words 4g .. 4g + 3 of lane 4c + m.
  for (int g = 0; g < 2; g++) interleave4(a + 4 * g, u + 4 * g);
#pragma GCC unroll 4
  for (int m = 0; m < 4; m++) {
    // Lanes m, 4 + m (first result) and 8 + m, 12 + m (second).
    const __m512i lo = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);  // c0 c1 of both
    const __m512i hi = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);  // c2 c3 of both
    const __m512i p0 = _mm512_shuffle_i32x4(lo, lo, 0xd8);          // lane m, lane 4 + m
    const __m512i p1 = _mm512_shuffle_i32x4(hi, hi, 0xd8);          // lane 8 + m, lane 12 + m
    const __m256i d[4] = {_mm512_castsi512_si256(p0), _mm512_extracti64x4_epi64(p0, 1),
                          _mm512_castsi512_si256(p1), _mm512_extracti64x4_epi64(p1, 1)};
    for (size_t q = 0; q < 4; q++) {
      if (4 * q + m < n)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(jobs[4 * q + m]->out), d[q]);
    }
  }
}

}  // namespace

void referenceX16Avx512(const HashJob* const* jobs, size_t n) {
  // Per lane: the message and its whole blocks; the block that holds its
  // last partial bytes and the 0x80 marker, stored once in tails (followed,
  // when the bit length does not fit after them, by the shared zero block);
  // the index of its last block; and its bit length, which goes into words
  // 14 and 15 after the transpose, so that no tail row is stored piecemeal (a
  // row load would then wait for the stores to retire). An idle lane hashes
  // an empty message to no end and is never stored.
  alignas(64) uint8_t tails[16][64];
  const uint8_t* data[16];
  size_t full[16];
  alignas(64) uint32_t lastBlock[16];
  alignas(64) uint32_t bitsHigh[16];
  alignas(64) uint32_t bitsLow[16];
  size_t maxBlocks = 0;
  for (size_t i = 0; i < 16; i++) {
    const size_t len = i < n ? jobs[i]->len : 0;
    data[i] = i < n ? jobs[i]->data : nullptr;
    full[i] = len / 64;
    const size_t rest = len % 64;
    const size_t blocks = i < n ? sha256PaddedBlocks(len) : 0;
    if (blocks > maxBlocks) maxBlocks = blocks;
    lastBlock[i] = static_cast<uint32_t>(blocks - 1);  // all ones for an idle lane
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    bitsHigh[i] = static_cast<uint32_t>(bits >> 32);
    bitsLow[i] = static_cast<uint32_t>(bits);
    // A masked load never touches the bytes its mask leaves out, so the rest
    // is read in place, without a copy and without reading past the message.
    const __m512i restBytes =
        _mm512_maskz_loadu_epi8((1ull << rest) - 1, i < n ? data[i] + 64 * full[i] : tails[i]);
    const __m512i marker = _mm512_maskz_set1_epi8(1ull << rest, static_cast<char>(0x80));
    _mm512_store_si512(tails[i], _mm512_or_si512(restBytes, marker));
  }

  __m512i state[8];
  for (int k = 0; k < 8; k++) state[k] = _mm512_set1_epi32(static_cast<int>(kInit[k]));
  const __m512i last = _mm512_load_si512(lastBlock);
  const __m512i high = _mm512_load_si512(bitsHigh);
  const __m512i low = _mm512_load_si512(bitsLow);
  for (size_t j = 0; j < maxBlocks; j++) {
    const uint8_t* rows[16];
    for (size_t i = 0; i < 16; i++) {
      rows[i] = j < full[i] ? data[i] + 64 * j : j == full[i] ? tails[i] : kZeroBlock;
    }
    __m512i w[16];
    transpose(rows, w);
    const __m512i jv = _mm512_set1_epi32(static_cast<int>(j));
    const __mmask16 ending = _mm512_cmpeq_epi32_mask(last, jv);
    w[14] = _mm512_mask_mov_epi32(w[14], ending, high);
    w[15] = _mm512_mask_mov_epi32(w[15], ending, low);
    __m512i s[8];
    for (int k = 0; k < 8; k++) s[k] = state[k];
    rounds(s, w, std::make_integer_sequence<int, 64>());
    // Lanes whose message has ended keep their state (an idle lane's is
    // never stored).
    const __mmask16 live = _mm512_cmple_epu32_mask(jv, last);
    for (int k = 0; k < 8; k++) state[k] = _mm512_mask_add_epi32(state[k], live, state[k], s[k]);
  }
  storeDigests(state, jobs, n);
}

}  // namespace merkfix
