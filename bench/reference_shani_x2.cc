// The two-message SHA-NI kernel as it was, kept in the benchmark beside the
// kernel in use until its successor has landed. The two-message kernel: two independent messages
// interleaved in one call. One message's round instructions form a single
// chain, each waiting for the one before; the other message's rounds fill
// those waits. Whole blocks are compressed straight from the caller's bytes;
// each message's last block or two are put together in registers.
//
// Two is the width that pays on AMD Zen 3: against one message at a time,
// two interleaved hash 1.16 to 1.21 times the one-block and 1.33 to 1.35
// times the two-block messages a second (1.09 to 1.14 and 1.27 through
// sha256Many's grouping), and three or four no more than 1.05 times what
// two do: each lane keeps six registers busy (its state and four schedule
// words), so beyond two lanes they no longer fit in the sixteen XMM
// registers and spill to the stack. The code is written for any width and
// built for two.
#include "hash/sha256_shani_rounds.h"

namespace merkfix {
namespace {

#define MERKFIX_INLINE inline __attribute__((always_inline))

// Lane is the rounds header's, the same as it was.

// Blocks [from, until) of K lanes, their rounds side by side; state holds
// the lanes' states. With everything inlined and every index constant, the
// arrays live in registers (as far as there are registers).
template <size_t K>
void compressLanes(Lane* const* lanes, State* state, size_t from, size_t until) {
  State s[K];
#pragma GCC unroll 4
  for (size_t j = 0; j < K; j++) s[j] = state[j];
  for (size_t b = from; b < until; b++) {
    State saved[K];
    __m128i w[K][4];
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) {
      saved[j] = s[j];
#pragma GCC unroll 4
      for (size_t k = 0; k < 4; k++) w[j][k] = lanes[j]->words(b, k);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++) {
#pragma GCC unroll 4
      for (size_t j = 0; j < K; j++) rounds4(s[j], w[j][r], r);
    }
#pragma GCC unroll 3
    for (int q = 4; q < 16; q += 4) {
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++) {
#pragma GCC unroll 4
        for (size_t j = 0; j < K; j++) {
          w[j][r] = schedule(w[j][r], w[j][(r + 1) % 4], w[j][(r + 2) % 4], w[j][(r + 3) % 4]);
          rounds4(s[j], w[j][r], q + r);
        }
      }
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) {
      s[j].abef = _mm_add_epi32(s[j].abef, saved[j].abef);
      s[j].cdgh = _mm_add_epi32(s[j].cdgh, saved[j].cdgh);
    }
  }
#pragma GCC unroll 4
  for (size_t j = 0; j < K; j++) state[j] = s[j];
}

// Blocks [from, until) of the first live lanes, as many side by side as
// there are.
template <size_t K>
void compressLive(Lane* const* lanes, State* state, size_t live, size_t from, size_t until) {
  if constexpr (K > 1) {
    if (live < K) {
      compressLive<K - 1>(lanes, state, live, from, until);
      return;
    }
  }
  compressLanes<K>(lanes, state, from, until);
}

// Up to N messages of any lengths: all side by side while each has blocks
// left, then the longer ones on with fewer lanes.
template <size_t N>
void hashLanes(const HashJob* const* jobs, size_t n) {
  if (n == 1) {
    sha256ShaNi(jobs[0]->data, jobs[0]->len, jobs[0]->out);
    return;
  }
  Lane lane[N];
  Lane* live[N];
  State state[N];
  bool even = n == N;  // every lane busy, all with the same block count
  for (size_t i = 0; i < n; i++) {
    lane[i].start(*jobs[i]);
    live[i] = &lane[i];
    state[i] = initialState();
    even = even && lane[i].count == lane[0].count;
  }
  if (even) {
    // The common call: the lanes run side by side to the end, with no lane
    // left to go on alone.
    compressLanes<N>(live, state, 0, lane[0].count);
#pragma GCC unroll 4
    for (size_t i = 0; i < N; i++) storeDigest(state[i], lane[i].out);
    return;
  }
  size_t alive = n;
  size_t done = 0;  // blocks every live lane has had
  while (alive > 0) {
    size_t until = live[0]->count;
    for (size_t i = 1; i < alive; i++) until = live[i]->count < until ? live[i]->count : until;
    compressLive<N>(live, state, alive, done, until);
    done = until;
    size_t kept = 0;
    for (size_t i = 0; i < alive; i++) {
      if (live[i]->count == until) {
        storeDigest(state[i], live[i]->out);
      } else {
        live[kept] = live[i];
        state[kept++] = state[i];
      }
    }
    alive = kept;
  }
}

// Jobs in the order they come, N side by side at a time; a group whose lanes
// differ in block count, and the last group when short, go through
// hashLanes.
template <size_t N>
void hashRun(const HashJob* jobs, size_t n) {
  size_t i = 0;
  for (; i + N <= n; i += N) {
    Lane lane[N];
    Lane* live[N];
    State state[N];
    bool even = true;
#pragma GCC unroll 4
    for (size_t j = 0; j < N; j++) {
      lane[j].start(jobs[i + j]);
      live[j] = &lane[j];
      state[j] = initialState();
      even = even && lane[j].count == lane[0].count;
    }
    if (!even) {
      const HashJob* group[N];
      for (size_t j = 0; j < N; j++) group[j] = &jobs[i + j];
      hashLanes<N>(group, N);
      continue;
    }
    compressLanes<N>(live, state, 0, lane[0].count);
#pragma GCC unroll 4
    for (size_t j = 0; j < N; j++) storeDigest(state[j], lane[j].out);
  }
  if (i < n) {
    const HashJob* group[N];
    for (size_t j = 0; i + j < n; j++) group[j] = &jobs[i + j];
    hashLanes<N>(group, n - i);
  }
}

}  // namespace

void referenceX2ShaNiRun(const HashJob* jobs, size_t n) { hashRun<2>(jobs, n); }

void referenceX2ShaNi(const HashJob* const* jobs, size_t n) { hashLanes<2>(jobs, n); }

}  // namespace merkfix
