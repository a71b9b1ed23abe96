// Refill's leaf phase: every leaf's full record, hashed by up to W workers on
// contiguous blocks of leaves (with the batching leaf hasher, leaf_hasher.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress.h"
#include "base/workers.h"
#include "io/pages_ahead.h"
#include "io/room.h"
#include "tree/records.h"

namespace merkfix {

// The block of leaves [lo, hi) that worker `worker` of `workers` takes from
// `leafCount` leaves: blocks of ceil(leafCount / workers) leaves, the last
// ones possibly short or empty.
using Block = Range;
Block leafBlock(int64_t leafCount, int workers, int worker);

// The outputs' room, when the leaf workers reserve it as they go (room.h):
// each worker reserves its block's records of outLeaves, and as many of the
// branch records `branches` of outNodes from the same place on (the last
// block the rest), a stretch at a time just before it writes there, so that
// the branch phase after it finds its records reserved. Null: reserved
// already.
struct OutputRooms {
  const Room* nodes = nullptr;
  const Room* leaves = nullptr;
  Range branches{0, 0};
};

// Splits the leaves [range.lo, range.hi) into blocks as leafBlock does and
// starts one worker per non-empty block; each writes the full records of its
// block to outLeaves: the stripped record, then the leaf hash. Workers never
// end the process: a leaf whose kv entry reaches past the end of kvs stops
// its worker, which records the leaf's index; what a worker throws is kept
// for wait, and so is a stretch of rooms that found no room, which stops
// every worker at its next stretch. The leaves hashed are counted in
// progress when it is not null.
// Requires: outLeaves holds 48 bytes per stripped record of leaves16, and
// range lies inside the leaves.
class LeafPhase {
 public:
  // The leaves of range, reading leaves16 and kvs as `inputs` says (the
  // run's plan: page_plan.h); outLeaves's pages are left to the writes' own
  // faults.
  LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers, Block range,
            PagesAhead::Use inputs, Progress* progress = nullptr, OutputRooms rooms = {});

  // Waits for every worker. Returns the smallest index of a leaf whose kv
  // entry reaches past the end of kvs, or -1 when every leaf is hashed; puts
  // what a worker threw in *failure ("листья: ..."; the leaves are then
  // incomplete), else the refusal of some room (reserveRoom's message: the
  // nodes output's when any of its stretches was refused, else the leaves
  // output's; the leaves then incomplete too), or empty. Called once.
  int64_t wait(Error* failure);

 private:
  std::vector<int64_t> pastEnd_;  // one slot per worker, -1 while none
  struct Refused {
    Error nodes, leaves;  // a refused stretch of each output, or empty
  };
  std::vector<Refused> noRoom_;    // one slot per worker
  std::atomic<bool> stop_{false};  // some worker's room was refused
  Workers threads_;                // last: joined before the slots go
};

// Hashes the leaves [lo, hi) on the calling thread. Returns the index of the
// first leaf whose kv entry reaches past the end of kvs, or -1. Counts the
// leaves hashed in progress when it is not null.
int64_t hashLeaves(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int64_t lo, int64_t hi,
                   PagesAhead::Use inputs = PagesAhead::Use::kRead, Progress* progress = nullptr);

}  // namespace merkfix
