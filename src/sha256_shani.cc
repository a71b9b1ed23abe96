// The single-message kernel on the x86 SHA extensions: whole blocks are
// compressed straight from the caller's bytes, and only the last partial
// block and the padding pass through a small stack buffer.
#include <immintrin.h>

#include <cstring>

#include "sha256_impl.h"

namespace merkfix {
namespace {

alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state as the round instruction keeps it: words A, B, E, F in one
// register and C, D, G, H in the other (highest lane first).
struct State {
  __m128i abef, cdgh;
};

inline __m128i loadBlockWords(const uint8_t* p) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// Four rounds on the message words w (rounds 4q .. 4q + 3).
inline void rounds4(State& s, __m128i w, int q) {
  __m128i kw = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * q)));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, kw);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

// The next four schedule words from the previous sixteen (w0 the oldest).
inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

void compress(State& s, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; blocks--, p += 64) {
    const State saved = s;
    __m128i w0 = loadBlockWords(p);
    __m128i w1 = loadBlockWords(p + 16);
    __m128i w2 = loadBlockWords(p + 32);
    __m128i w3 = loadBlockWords(p + 48);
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
}

// Copies n < 64 bytes without a library call: at most a few overlapping
// loads and stores, since a call costs as much as a short message's rounds.
inline void copyShort(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16)));
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

}  // namespace

void sha256ShaNi(const uint8_t* data, size_t len, uint8_t* out) {
  State s = {_mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c),
             _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19)};
  const size_t full = len / 64;
  compress(s, data, full);

  // The rest of the message, the 0x80 marker and the bit length: one block
  // when the rest leaves 9 bytes free, else two.
  alignas(16) uint8_t tail[128];
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 128; i += 16) _mm_store_si128(reinterpret_cast<__m128i*>(tail + i), zero);
  const size_t rest = len % 64;
  copyShort(tail, data + 64 * full, rest);
  tail[rest] = 0x80;
  const size_t tailBlocks = rest < 56 ? 1 : 2;
  const uint64_t bits = __builtin_bswap64(static_cast<uint64_t>(len) * 8);
  std::memcpy(tail + 64 * tailBlocks - 8, &bits, 8);
  compress(s, tail, tailBlocks);

  // ABEF and CDGH byte-reversed whole hold A B E F and C D G H big-endian.
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i abef = _mm_shuffle_epi8(s.abef, rev);
  const __m128i cdgh = _mm_shuffle_epi8(s.cdgh, rev);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(abef, cdgh));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(abef, cdgh));
}

}  // namespace merkfix
