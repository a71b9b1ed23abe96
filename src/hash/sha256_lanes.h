// What the interleaving kernels share: up to N independent messages hashed
// side by side in one call, all of them while each has blocks left, then the
// longer ones on with fewer lanes; a batch's run, N at a time; and the
// blocks of K lanes with their schedules in registers. The instructions are
// the kernel's own: a kernel file gives them as a Kernel type with
//   State, Lane, Words    a message's state, where its blocks are (Lane has
//                         start(const HashJob&), count, the blocks after
//                         padding, and out), and four message words;
//   initial(), store(s, out)   the state before the first block, and the
//                         digest of a state;
//   words(lane, b, k)     words 4k .. 4k + 3 of the lane's block b;
//   rounds4(s, w, q), schedule(w0, w1, w2, w3), add(s, saved)   four rounds,
//                         the next four schedule words, and the state after
//                         a block from the state before it;
//   compress<K>(lanes, states, from, until)   blocks [from, until) of K
//                         lanes side by side (compressInRegisters, or the
//                         kernel's own);
//   one(data, len, out)   the kernel's single-message kernel, for a lone
//                         message.
//
// Include only from kernel files compiled with their instruction-set flags.
// Everything here is in an unnamed namespace, so each such file has its own
// copy and none is merged with code built for any CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

// Blocks [from, until) of K lanes, their rounds side by side; state holds
// the lanes' states. With everything inlined and every index constant, the
// arrays live in registers (as far as there are registers).
template <class Kernel, size_t K>
void compressInRegisters(typename Kernel::Lane* const* lanes, typename Kernel::State* state,
                         size_t from, size_t until) {
  using State = typename Kernel::State;
  using Words = typename Kernel::Words;
  State s[K];
#pragma GCC unroll 4
  for (size_t j = 0; j < K; j++) s[j] = state[j];
  for (size_t b = from; b < until; b++) {
    State saved[K];
    Words w[K][4];
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) {
      saved[j] = s[j];
#pragma GCC unroll 4
      for (size_t k = 0; k < 4; k++) w[j][k] = Kernel::words(*lanes[j], b, k);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++) {
#pragma GCC unroll 4
      for (size_t j = 0; j < K; j++) Kernel::rounds4(s[j], w[j][r], r);
    }
#pragma GCC unroll 3
    for (int q = 4; q < 16; q += 4) {
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++) {
#pragma GCC unroll 4
        for (size_t j = 0; j < K; j++) {
          w[j][r] =
              Kernel::schedule(w[j][r], w[j][(r + 1) % 4], w[j][(r + 2) % 4], w[j][(r + 3) % 4]);
          Kernel::rounds4(s[j], w[j][r], q + r);
        }
      }
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) Kernel::add(s[j], saved[j]);
  }
#pragma GCC unroll 4
  for (size_t j = 0; j < K; j++) state[j] = s[j];
}

// Blocks [from, until) of the first live lanes, as many side by side as
// there are.
template <class Kernel, size_t K>
void compressLive(typename Kernel::Lane* const* lanes, typename Kernel::State* state, size_t live,
                  size_t from, size_t until) {
  if constexpr (K > 1) {
    if (live < K) {
      compressLive<Kernel, K - 1>(lanes, state, live, from, until);
      return;
    }
  }
  Kernel::template compress<K>(lanes, state, from, until);
}

// Up to N messages of any lengths: all side by side while each has blocks
// left, then the longer ones on with fewer lanes.
template <class Kernel, size_t N>
void hashLanes(const HashJob* const* jobs, size_t n) {
  using Lane = typename Kernel::Lane;
  using State = typename Kernel::State;
  if (n == 1) {
    Kernel::one(jobs[0]->data, jobs[0]->len, jobs[0]->out);
    return;
  }
  Lane lane[N];
  Lane* live[N];
  State state[N];
  bool even = n == N;  // every lane busy, all with the same block count
  for (size_t i = 0; i < n; i++) {
    lane[i].start(*jobs[i]);
    live[i] = &lane[i];
    state[i] = Kernel::initial();
    even = even && lane[i].count == lane[0].count;
  }
  if (even) {
    // The common call: the lanes run side by side to the end, with no lane
    // left to go on alone.
    Kernel::template compress<N>(live, state, 0, lane[0].count);
#pragma GCC unroll 4
    for (size_t i = 0; i < N; i++) Kernel::store(state[i], lane[i].out);
    return;
  }
  size_t alive = n;
  size_t done = 0;  // blocks every live lane has had
  while (alive > 0) {
    size_t until = live[0]->count;
    for (size_t i = 1; i < alive; i++) until = live[i]->count < until ? live[i]->count : until;
    compressLive<Kernel, N>(live, state, alive, done, until);
    done = until;
    size_t kept = 0;
    for (size_t i = 0; i < alive; i++) {
      if (live[i]->count == until) {
        Kernel::store(state[i], live[i]->out);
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
template <class Kernel, size_t N>
void hashRun(const HashJob* jobs, size_t n) {
  using Lane = typename Kernel::Lane;
  using State = typename Kernel::State;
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
      state[j] = Kernel::initial();
      even = even && lane[j].count == lane[0].count;
    }
    if (!even) {
      const HashJob* group[N];
      for (size_t j = 0; j < N; j++) group[j] = &jobs[i + j];
      hashLanes<Kernel, N>(group, N);
      continue;
    }
    Kernel::template compress<N>(live, state, 0, lane[0].count);
#pragma GCC unroll 4
    for (size_t j = 0; j < N; j++) Kernel::store(state[j], lane[j].out);
  }
  if (i < n) {
    const HashJob* group[N];
    for (size_t j = 0; i + j < n; j++) group[j] = &jobs[i + j];
    hashLanes<Kernel, N>(group, n - i);
  }
}

}  // namespace
}  // namespace merkfix
