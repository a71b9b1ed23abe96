// The kernels on ARMv8's SHA-256 instructions: one message at a time, and two
// independent messages interleaved in one call. Whole blocks are compressed
// straight from the caller's bytes; the last block or two, with the padding,
// are put together in a small buffer of the lane's own.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

#define MERKFIX_INLINE inline __attribute__((always_inline))

// The state as the round instructions keep it: words A B C D and E F G H,
// A and E in the lowest lane.
struct State {
  uint32x4_t abcd, efgh;
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

MERKFIX_INLINE State initialState() { return State{vld1q_u32(kInit), vld1q_u32(kInit + 4)}; }

// Four message words from the 16 bytes at p; message words are big-endian.
MERKFIX_INLINE uint32x4_t loadWords(const uint8_t* p) {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

// Four rounds (4q .. 4q + 3) on the message words w.
MERKFIX_INLINE void rounds4(State& s, uint32x4_t w, int q) {
  const uint32x4_t kw = vaddq_u32(w, vld1q_u32(kSha256K + 4 * q));
  const uint32x4_t abcd = s.abcd;
  s.abcd = vsha256hq_u32(s.abcd, s.efgh, kw);
  s.efgh = vsha256h2q_u32(s.efgh, abcd, kw);
}

// The next four schedule words from the previous sixteen (w0 the oldest).
MERKFIX_INLINE uint32x4_t schedule(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2, uint32x4_t w3) {
  return vsha256su1q_u32(vsha256su0q_u32(w0, w1), w2, w3);
}

// One 64-byte block at p.
MERKFIX_INLINE void compress(State& s, const uint8_t* p) {
  const State saved = s;
  uint32x4_t w0 = loadWords(p), w1 = loadWords(p + 16);
  uint32x4_t w2 = loadWords(p + 32), w3 = loadWords(p + 48);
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
  s.abcd = vaddq_u32(s.abcd, saved.abcd);
  s.efgh = vaddq_u32(s.efgh, saved.efgh);
}

// Two blocks of two messages, their rounds side by side: each round
// instruction waits several cycles for the one before it in its own message,
// and the other message's instructions fill that wait.
MERKFIX_INLINE void compress2(State& s, const uint8_t* p, State& t, const uint8_t* r) {
  const State savedS = s, savedT = t;
  uint32x4_t a0 = loadWords(p), a1 = loadWords(p + 16), a2 = loadWords(p + 32);
  uint32x4_t a3 = loadWords(p + 48);
  uint32x4_t b0 = loadWords(r), b1 = loadWords(r + 16), b2 = loadWords(r + 32);
  uint32x4_t b3 = loadWords(r + 48);
  rounds4(s, a0, 0);
  rounds4(t, b0, 0);
  rounds4(s, a1, 1);
  rounds4(t, b1, 1);
  rounds4(s, a2, 2);
  rounds4(t, b2, 2);
  rounds4(s, a3, 3);
  rounds4(t, b3, 3);
#pragma GCC unroll 3
  for (int q = 4; q < 16; q += 4) {
    a0 = schedule(a0, a1, a2, a3);
    b0 = schedule(b0, b1, b2, b3);
    rounds4(s, a0, q);
    rounds4(t, b0, q);
    a1 = schedule(a1, a2, a3, a0);
    b1 = schedule(b1, b2, b3, b0);
    rounds4(s, a1, q + 1);
    rounds4(t, b1, q + 1);
    a2 = schedule(a2, a3, a0, a1);
    b2 = schedule(b2, b3, b0, b1);
    rounds4(s, a2, q + 2);
    rounds4(t, b2, q + 2);
    a3 = schedule(a3, a0, a1, a2);
    b3 = schedule(b3, b0, b1, b2);
    rounds4(s, a3, q + 3);
    rounds4(t, b3, q + 3);
  }
  s.abcd = vaddq_u32(s.abcd, savedS.abcd);
  s.efgh = vaddq_u32(s.efgh, savedS.efgh);
  t.abcd = vaddq_u32(t.abcd, savedT.abcd);
  t.efgh = vaddq_u32(t.efgh, savedT.efgh);
}

// One message's blocks: its whole blocks in place, then its last one or two
// blocks (the rest of the message, the 0x80 marker, zeros and the bit length)
// from tail.
struct Blocks {
  const uint8_t* data;
  size_t full;   // whole blocks of the message itself
  size_t count;  // all blocks after padding
  alignas(16) uint8_t tail[128];

  Blocks(const uint8_t* message, size_t len)
      : data(message), full(len / 64), count(sha256PaddedBlocks(len)) {
    const size_t rest = len % 64;
    const size_t tailBytes = 64 * (count - full);
    std::memset(tail, 0, tailBytes);
    if (rest > 0) std::memcpy(tail, message + 64 * full, rest);
    tail[rest] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; i++) tail[tailBytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  const uint8_t* block(size_t b) const { return b < full ? data + 64 * b : tail + 64 * (b - full); }
};

MERKFIX_INLINE void storeDigest(const State& s, uint8_t* out) {
  vst1q_u8(out, vrev32q_u8(vreinterpretq_u8_u32(s.abcd)));
  vst1q_u8(out + 16, vrev32q_u8(vreinterpretq_u8_u32(s.efgh)));
}

}  // namespace

void sha256Armv8(const uint8_t* data, size_t len, uint8_t* out) {
  const Blocks m(data, len);
  State s = initialState();
  for (size_t b = 0; b < m.count; b++) compress(s, m.block(b));
  storeDigest(s, out);
}

void sha256x2Armv8(const HashJob* const* jobs, size_t n) {
  if (n == 1) {
    sha256Armv8(jobs[0]->data, jobs[0]->len, jobs[0]->out);
    return;
  }
  const Blocks m(jobs[0]->data, jobs[0]->len), k(jobs[1]->data, jobs[1]->len);
  State s = initialState(), t = initialState();
  const size_t both = m.count < k.count ? m.count : k.count;
  for (size_t b = 0; b < both; b++) compress2(s, m.block(b), t, k.block(b));
  // The longer message goes on alone.
  for (size_t b = both; b < m.count; b++) compress(s, m.block(b));
  for (size_t b = both; b < k.count; b++) compress(t, k.block(b));
  storeDigest(s, jobs[0]->out);
  storeDigest(t, jobs[1]->out);
}

}  // namespace merkfix
