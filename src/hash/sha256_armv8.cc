// The kernels on ARMv8's SHA-256 instructions: one message at a time, and
// two or four independent messages interleaved in one call. Whole blocks are
// compressed straight from the caller's bytes; the last block or two, with
// the padding, are put together in a small buffer of the lane's own.
//
// One message's round instructions form a chain: each pair (SHA256H and
// SHA256H2) waits for the pair before it, several cycles on the ARM cores'
// published latencies, while the cores issue one such instruction a cycle;
// other messages' rounds fill those waits. Four lanes keep 24 of the 32
// vector registers busy (each its state and four schedule words), so the
// rounds run in registers, with little more than the states saved for the
// end of a block on the stack. No ARM machine of this project has timed
// either width (qemu only): the width in use is the one the latencies give.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "hash/sha256_impl.h"
#include "hash/sha256_lanes.h"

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

// One message's blocks: its whole blocks in place, then its last one or two
// blocks (the rest of the message, the 0x80 marker, zeros and the bit length)
// from tail.
struct Blocks {
  const uint8_t* data;
  uint8_t* out;
  size_t full;   // whole blocks of the message itself
  size_t count;  // all blocks after padding
  alignas(16) uint8_t tail[128];

  void start(const HashJob& job) { start(job.data, job.len, job.out); }
  void start(const uint8_t* message, size_t len, uint8_t* digest) {
    data = message;
    out = digest;
    full = len / 64;
    count = sha256PaddedBlocks(len);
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

// The instructions as the interleaving of sha256_lanes.h takes them, each
// lane's schedule in registers.
struct Armv8 {
  using State = merkfix::State;
  using Lane = Blocks;
  using Words = uint32x4_t;
  static State initial() { return initialState(); }
  static void store(const State& s, uint8_t* out) { storeDigest(s, out); }
  static MERKFIX_INLINE uint32x4_t words(const Lane& lane, size_t b, size_t k) {
    return loadWords(lane.block(b) + 16 * k);
  }
  static MERKFIX_INLINE void rounds4(State& s, uint32x4_t w, int q) { merkfix::rounds4(s, w, q); }
  static MERKFIX_INLINE uint32x4_t schedule(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2,
                                            uint32x4_t w3) {
    return merkfix::schedule(w0, w1, w2, w3);
  }
  static MERKFIX_INLINE void add(State& s, const State& saved) {
    s.abcd = vaddq_u32(s.abcd, saved.abcd);
    s.efgh = vaddq_u32(s.efgh, saved.efgh);
  }
  template <size_t K>
  static void compress(Lane* const* lanes, State* state, size_t from, size_t until) {
    compressInRegisters<Armv8, K>(lanes, state, from, until);
  }
  static void one(const uint8_t* data, size_t len, uint8_t* out) { sha256Armv8(data, len, out); }
};

}  // namespace

void sha256Armv8(const uint8_t* data, size_t len, uint8_t* out) {
  Blocks m;
  m.start(data, len, out);
  State s = initialState();
  for (size_t b = 0; b < m.count; b++) compress(s, m.block(b));
  storeDigest(s, out);
}

void sha256x2Armv8(const HashJob* const* jobs, size_t n) { hashLanes<Armv8, kX2Lanes>(jobs, n); }
void sha256x2Armv8Run(const HashJob* jobs, size_t n) { hashRun<Armv8, kX2Lanes>(jobs, n); }

void sha256x4Armv8(const HashJob* const* jobs, size_t n) { hashLanes<Armv8, kX4Lanes>(jobs, n); }
void sha256x4Armv8Run(const HashJob* jobs, size_t n) { hashRun<Armv8, kX4Lanes>(jobs, n); }

}  // namespace merkfix
