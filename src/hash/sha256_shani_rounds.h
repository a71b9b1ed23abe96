// What the kernels on the x86 SHA extensions share: the state as the round
// instruction keeps it, four rounds, the message schedule, one block, and the
// words of a message's last block put together in registers, and a message
// of the interleaving kernels with the instructions they take.
//
// Include only from kernel files compiled with the SHA-NI flags (-msha
// -msse4.1 -mssse3). Everything here is in an unnamed namespace, so each such
// file has its own copy and none is merged with code built for any CPU.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

// The state as the round instruction keeps it: words A, B, E, F in one
// register and C, D, G, H in the other (highest lane first).
struct State {
  __m128i abef, cdgh;
};

// Message words are big-endian.
inline __m128i byteSwap(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}
// Four message words from the 16 bytes at p.
inline __m128i loadWords(const uint8_t* p) {
  return byteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four rounds on the message words w (rounds 4q .. 4q + 3).
inline void rounds4(State& s, __m128i w, int q) {
  __m128i kw = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * q)));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, kw);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

// The next four schedule words from the previous sixteen (w0 the oldest).
inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

// One block given as its sixteen words.
inline void compress(State& s, __m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  const State saved = s;
  rounds4(s, w0, 0);
  rounds4(s, w1, 1);
  rounds4(s, w2, 2);
  rounds4(s, w3, 3);
#pragma GCC unroll 3
  for (int q = 4; q < 16; q += 4) {
    w0 = schedule(w0, w1, w2, w3);
    rounds4(s, w0, q);
    w1 = schedule(w1, w2, w3, w0);
    rounds4(s, w1, q + 1);
    w2 = schedule(w2, w3, w0, w1);
    rounds4(s, w2, q + 2);
    w3 = schedule(w3, w0, w1, w2);
    rounds4(s, w3, q + 3);
  }
  s.abef = _mm_add_epi32(s.abef, saved.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
}

// Shuffle controls read at a sliding offset: 16 - r into kShiftDown moves
// bytes 16 - r .. 15 down to 0 .. r - 1 and zeroes the rest; 16 - r into
// kMarker gives 0x80 at byte r.
alignas(16) constexpr uint8_t kShiftDown[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr uint8_t kMarker[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};

inline __m128i loadAt(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The r bytes at q (0 < r < 16), the last of a len-byte message, zero above.
// No byte outside the message is read: when the message has 16 bytes up to
// q + r, those are loaded and shifted down; a shorter one is put together
// from overlapping scalar loads.
inline __m128i loadLast(const uint8_t* q, size_t r, size_t len) {
  if (len >= 16) return _mm_shuffle_epi8(loadAt(q + r - 16), loadAt(kShiftDown + 16 - r));
  uint64_t lo = 0, hi = 0;
  if (r >= 8) {
    uint64_t top = 0;
    std::memcpy(&lo, q, 8);
    std::memcpy(&top, q + r - 8, 8);
    hi = r > 8 ? top >> (8 * (16 - r)) : 0;
  } else if (r >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, q, 4);
    std::memcpy(&b, q + r - 4, 4);
    lo = a | static_cast<uint64_t>(b) << (8 * (r - 4));
  } else {
    lo = q[0] | static_cast<uint64_t>(q[r / 2]) << (8 * (r / 2)) |
         static_cast<uint64_t>(q[r - 1]) << (8 * (r - 1));
  }
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}

// Words 4k .. 4k + 3 of the block that holds the message's last rest bytes
// (at p) and the 0x80 marker after them.
inline __m128i restWords(const uint8_t* p, size_t rest, size_t len, size_t k) {
  const ptrdiff_t r = static_cast<ptrdiff_t>(rest) - static_cast<ptrdiff_t>(16 * k);
  if (r >= 16) return loadWords(p + 16 * k);
  if (r < 0) return _mm_setzero_si128();
  const __m128i marker = loadAt(kMarker + 16 - r);
  if (r == 0) return byteSwap(marker);
  return byteSwap(_mm_or_si128(loadLast(p + 16 * k, static_cast<size_t>(r), len), marker));
}

// The state before the first block.
inline State initialState() {
  return State{_mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c),
               _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19)};
}

// Words 14 and 15 of the last block: the message's length in bits.
inline __m128i lengthWords(size_t len) {
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  return _mm_set_epi64x(static_cast<int64_t>(bits << 32 | bits >> 32), 0);
}

// The digest of state s to out (32 bytes).
inline void storeDigest(const State& s, uint8_t* out) {
  // ABEF and CDGH byte-reversed whole hold A B E F and C D G H big-endian.
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i abef = _mm_shuffle_epi8(s.abef, rev);
  const __m128i cdgh = _mm_shuffle_epi8(s.cdgh, rev);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(abef, cdgh));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(abef, cdgh));
}

// One message of an interleaving kernel: where its whole blocks are and how
// its last one or two are made up.
struct Lane {
  const uint8_t* data;
  uint8_t* out;
  size_t len;
  size_t full;   // whole blocks of the message itself
  size_t count;  // all blocks after padding

  void start(const HashJob& job) {
    data = job.data;
    out = job.out;
    len = job.len;
    full = job.len / 64;
    count = sha256PaddedBlocks(job.len);
  }

  // Words 4k .. 4k + 3 of block b: the message's own, or those of its last
  // block or two (the rest of the message, the 0x80 marker, zeros and the bit
  // length) put together in registers, as the single-message kernel does.
  inline __attribute__((always_inline)) __m128i words(size_t b, size_t k) const {
    if (b < full) return loadWords(data + 64 * b + 16 * k);
    if (b == full) {
      const __m128i w = restWords(data + 64 * full, len % 64, len, k);
      return k == 3 && count == full + 1 ? _mm_or_si128(w, lengthWords(len)) : w;
    }
    return k == 3 ? lengthWords(len) : _mm_setzero_si128();
  }
};

// The SHA-NI instructions as the interleaving of sha256_lanes.h takes them;
// each interleaving kernel adds its compress.
struct ShaNiLanes {
  using State = merkfix::State;
  using Lane = merkfix::Lane;
  using Words = __m128i;
  static State initial() { return initialState(); }
  static void store(const State& s, uint8_t* out) { storeDigest(s, out); }
  static inline __attribute__((always_inline)) __m128i words(const Lane& lane, size_t b, size_t k) {
    return lane.words(b, k);
  }
  static inline __attribute__((always_inline)) void rounds4(State& s, __m128i w, int q) {
    merkfix::rounds4(s, w, q);
  }
  static inline __attribute__((always_inline)) __m128i schedule(__m128i w0, __m128i w1, __m128i w2,
                                                                __m128i w3) {
    return merkfix::schedule(w0, w1, w2, w3);
  }
  static inline __attribute__((always_inline)) void add(State& s, const State& saved) {
    s.abef = _mm_add_epi32(s.abef, saved.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
  }
  static void one(const uint8_t* data, size_t len, uint8_t* out) { sha256ShaNi(data, len, out); }
};

}  // namespace
}  // namespace merkfix
