// The multi-buffer kernel on AVX-512: independent messages, one per 32-bit
// lane, sixteen to a set: one set for up to 16 messages, two sets
// interleaved for 17 to 32. Their words are transposed from separate
// pointers into a schedule kept in memory.
//
// The round is written for the shortest dependency chain, and each sum is
// pinned in the order written (keep): the compiler otherwise reassociates a
// round's additions into one serial chain, far longer. One set of
// sixteen lanes still leaves issue slots idle while each round waits for the
// one before; a second set interleaved fills them (BM_X16PartialLanes and
// BM_Many on avx512x16+shani against the reference kernel). The rounds run in
// a loop of eight, the period of the working variables' roles, so that the
// code of two sets stays a small part of the instruction cache.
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

// The value as computed: the compiler may neither fold it into another sum
// nor split it, so each addition happens in the order the round gives.
MERKFIX_INLINE __m512i keep(__m512i v) {
  __asm__("" : "+v"(v));
  return v;
}

MERKFIX_INLINE __m512i add(__m512i a, __m512i b) { return keep(_mm512_add_epi32(a, b)); }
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

// Round r (mod 8) of a set: its eight working variables s stay in place and
// their roles turn by one each round (variable v sits in slot (v - r) mod 8),
// so no register is moved. w and k point at the round's schedule word and
// constant. Short: the new e is d + h + k + w + Ch + Sigma1(e) with all but
// the last two terms summed before e is known, so e's chain is Sigma1 and
// one addition, for two additions more a round; otherwise the new e is
// d + T1, an addition after T1, the fewest operations.
template <int r, bool Short>
MERKFIX_INLINE void round(__m512i* s, const __m512i* w, const uint32_t* k) {
  constexpr int a = (0 - r) & 7, b = (1 - r) & 7, c = (2 - r) & 7, d = (3 - r) & 7;
  constexpr int e = (4 - r) & 7, f = (5 - r) & 7, g = (6 - r) & 7, h = (7 - r) & 7;
  const __m512i hk = add(s[h], add(_mm512_load_si512(w), _mm512_set1_epi32(static_cast<int>(*k))));
  const __m512i chv = ch(s[e], s[f], s[g]);
  const __m512i sigma1 = bigSigma1(s[e]);
  const __m512i t1 = add(add(hk, chv), sigma1);
  if constexpr (Short) {
    s[d] = add(add(add(s[d], hk), chv), sigma1);
  } else {
    s[d] = add(s[d], t1);
  }
  s[h] = add(add(t1, maj(s[a], s[b], s[c])), bigSigma0(s[a]));
}

// Schedule word w[16] from the sixteen before it; w[14] is the newest, so
// its term goes last.
MERKFIX_INLINE void schedule(__m512i* w) {
  const __m512i old = add(add(_mm512_load_si512(w), _mm512_load_si512(w + 9)),
                          smallSigma0(_mm512_load_si512(w + 1)));
  _mm512_store_si512(w + 16, add(old, smallSigma1(_mm512_load_si512(w + 14))));
}

// Rounds t .. t + 7 (t a multiple of 8) of S sets side by side; with
// Schedule, each round also computes the schedule word sixteen rounds on.
// With two sets, the schedule's address is hidden from the compiler at each
// eight rounds, so that it reads the words from memory instead of holding
// them in registers and spilling the sixteen working variables; one set has
// the registers to spare, and is faster without (BM_Many and
// BM_X16PartialLanes on avx512x16+shani).
template <int S, bool Schedule, int... r>
MERKFIX_INLINE void eightRounds(__m512i (*s)[8], __m512i (*w)[64], int t,
                                std::integer_sequence<int, r...>) {
  __m512i* at[S];
  for (int j = 0; j < S; j++) {
    at[j] = w[j] + t;
    if constexpr (S > 1) __asm__("" : "+r"(at[j]));
  }
  const uint32_t* k = kSha256K + t;
  (
      [&] {
        for (int j = 0; j < S; j++) {
          if constexpr (Schedule) schedule(at[j] + r);
          round<r, (S == 1)>(s[j], at[j] + r, k + r);
        }
      }(),
      ...);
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
// gathers per word) is slower per call (BM_X16PartialLanes in kernels_bench).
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
    _mm512_store_si512(w + m, _mm512_shuffle_i32x4(v0, v2, 0x88));
    _mm512_store_si512(w + 4 + m, _mm512_shuffle_i32x4(v0, v2, 0xdd));
    _mm512_store_si512(w + 8 + m, _mm512_shuffle_i32x4(v1, v3, 0x88));
    _mm512_store_si512(w + 12 + m, _mm512_shuffle_i32x4(v1, v3, 0xdd));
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

// What a call keeps in memory, lane by lane and set by set. Per lane: the
// message and its whole blocks; the block that holds its last partial bytes
// and the 0x80 marker, stored once in tails (followed, when the bit length
// does not fit after them, by the shared zero block); the index of its last
// block; and its bit length, which goes into words 14 and 15 after the
// transpose, so that no tail row is stored piecemeal (a row load would then
// wait for the stores to retire). The schedule comes first, on lines of its
// own away from the spills and the call's other locals.
template <int S>
struct Work {
  __m512i w[S][64];
  alignas(64) uint8_t tails[16 * S][64];
  alignas(64) uint32_t lastBlock[16 * S];
  alignas(64) uint32_t bitsHigh[16 * S];
  alignas(64) uint32_t bitsLow[16 * S];
  __m512i state[S][8];
  const uint8_t* data[16 * S];
  size_t full[16 * S];
};

// Up to 16 * S messages, jobs[0..n), in S sets of sixteen lanes. An idle
// lane hashes an empty message to no end and is never stored.
template <int S>
void hashSets(const HashJob* const* jobs, size_t n) {
  alignas(64) Work<S> m;
  size_t maxBlocks = 0;
  for (size_t i = 0; i < 16 * S; i++) {
    const size_t len = i < n ? jobs[i]->len : 0;
    m.data[i] = i < n ? jobs[i]->data : nullptr;
    m.full[i] = len / 64;
    const size_t rest = len % 64;
    const size_t blocks = i < n ? sha256PaddedBlocks(len) : 0;
    if (blocks > maxBlocks) maxBlocks = blocks;
    m.lastBlock[i] = static_cast<uint32_t>(blocks - 1);  // all ones for an idle lane
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    m.bitsHigh[i] = static_cast<uint32_t>(bits >> 32);
    m.bitsLow[i] = static_cast<uint32_t>(bits);
    // A masked load never touches the bytes its mask leaves out, so the rest
    // is read in place, without a copy and without reading past the message.
    const __m512i restBytes = _mm512_maskz_loadu_epi8(
        (1ull << rest) - 1, i < n ? m.data[i] + 64 * m.full[i] : m.tails[i]);
    const __m512i marker = _mm512_maskz_set1_epi8(1ull << rest, static_cast<char>(0x80));
    _mm512_store_si512(m.tails[i], _mm512_or_si512(restBytes, marker));
  }
  for (int j = 0; j < S; j++) {
    for (int k = 0; k < 8; k++) m.state[j][k] = _mm512_set1_epi32(static_cast<int>(kInit[k]));
  }

  for (size_t b = 0; b < maxBlocks; b++) {
    const __m512i bv = _mm512_set1_epi32(static_cast<int>(b));
    for (int j = 0; j < S; j++) {
      const uint8_t* rows[16];
      for (size_t i = 0; i < 16; i++) {
        const size_t lane = 16 * j + i;
        rows[i] = b < m.full[lane]    ? m.data[lane] + 64 * b
                  : b == m.full[lane] ? m.tails[lane]
                                      : kZeroBlock;
      }
      transpose(rows, m.w[j]);
      const __mmask16 ending = _mm512_cmpeq_epi32_mask(_mm512_load_si512(m.lastBlock + 16 * j), bv);
      _mm512_store_si512(
          m.w[j] + 14,
          _mm512_mask_mov_epi32(m.w[j][14], ending, _mm512_load_si512(m.bitsHigh + 16 * j)));
      _mm512_store_si512(m.w[j] + 15, _mm512_mask_mov_epi32(m.w[j][15], ending,
                                                            _mm512_load_si512(m.bitsLow + 16 * j)));
    }
    __m512i s[S][8];
    for (int j = 0; j < S; j++) {
      for (int k = 0; k < 8; k++) s[j][k] = m.state[j][k];
    }
    // Rounds 0 .. 47 compute the schedule words 16 .. 63 as they go.
#pragma GCC unroll 1
    for (int t = 0; t < 48; t += 8) {
      eightRounds<S, true>(s, m.w, t, std::make_integer_sequence<int, 8>());
    }
#pragma GCC unroll 1
    for (int t = 48; t < 64; t += 8) {
      eightRounds<S, false>(s, m.w, t, std::make_integer_sequence<int, 8>());
    }
    // Lanes whose message has ended keep their state (an idle lane's is
    // never stored).
    for (int j = 0; j < S; j++) {
      const __mmask16 live = _mm512_cmple_epu32_mask(bv, _mm512_load_si512(m.lastBlock + 16 * j));
      for (int k = 0; k < 8; k++) {
        m.state[j][k] = _mm512_mask_add_epi32(m.state[j][k], live, m.state[j][k], s[j][k]);
      }
    }
  }
  for (int j = 0; j < S; j++) {
    if (16 * static_cast<size_t>(j) < n) storeDigests(m.state[j], jobs + 16 * j, n - 16 * j);
  }
}

}  // namespace

void sha256x16Avx512(const HashJob* const* jobs, size_t n) {
  if (n <= kX16Lanes) {
    hashSets<1>(jobs, n);
  } else {
    hashSets<2>(jobs, n);
  }
}

}  // namespace merkfix
