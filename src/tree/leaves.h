// The leaf phase: every leaf's full record, hashed by up to W workers on
// contiguous blocks of leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/progress.h"
#include "base/workers.h"
#include "tree/records.h"

namespace merkfix {

// The block of leaves [lo, hi) that worker `worker` of `workers` takes from
// `leafCount` leaves: blocks of ceil(leafCount / workers) leaves, the last
// ones possibly short or empty.
struct Block {
  int64_t lo, hi;
};
Block leafBlock(int64_t leafCount, int workers, int worker);

// Splits the leaves [range.lo, range.hi) into blocks as leafBlock does and
// starts one worker per non-empty block; each writes the full records of its
// block to outLeaves: the stripped record, then the leaf hash. Workers never
// end the process: a leaf whose kv entry reaches past the end of kvs stops
// its worker, which records the leaf's index; what a worker throws is kept
// for wait. The leaves hashed are counted in progress when it is not null.
// Requires: outLeaves holds 48 bytes per stripped record of leaves16, and
// range lies inside the leaves.
class LeafPhase {
 public:
  // Every leaf.
  LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers,
            Progress* progress = nullptr);
  // The leaves of range. With releaseInputs, the pages of leaves16 and kvs are
  // handed back to the system as the workers pass them (for inputs larger
  // than memory).
  LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers, Block range,
            bool releaseInputs, Progress* progress = nullptr);

  // Waits for every worker. Returns the smallest index of a leaf whose kv
  // entry reaches past the end of kvs, or -1 when every leaf is hashed.
  // Fatal (through die) when a worker threw. Called once, on the thread
  // that may die.
  int64_t wait();

 private:
  std::vector<int64_t> pastEnd_;  // one slot per worker, -1 while none
  Workers threads_;               // last: joined before the slots go
};

// Hashes the leaves [lo, hi) on the calling thread. Returns the index of the
// first leaf whose kv entry reaches past the end of kvs, or -1. Counts the
// leaves hashed in progress when it is not null.
int64_t hashLeaves(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int64_t lo, int64_t hi,
                   bool releaseInputs = false, Progress* progress = nullptr);

// The leaf hashes of a group of leaves: hashes[j] is the hash of leaf first + j.
using LeafGroupSink =
    std::function<void(int64_t first, int64_t n, const uint8_t (*hashes)[kDigestSize])>;

// Where hashLeafGroups reads its leaves: the leaf records and the bytes of
// the kvs file that their entries lie in.
struct LeafInput {
  // Records of recordSize bytes (stripped or full: the leaf record is the
  // first 16 bytes of either); leaf i at byte i * recordSize.
  Bytes leaves;
  size_t recordSize = kStrippedSize;
  // Bytes kvsBase .. kvsBase + kvs.size() of the kvs file: the whole file,
  // or a stretch of it read into memory. An entry outside it counts as
  // reaching past the end.
  Bytes kvs;
  uint64_t kvsBase = 0;
  // How the pages of both are readied: kRead and kReadOnce as PagesAhead
  // says (kReadOnce hands them back to the system as they are passed, for
  // inputs larger than memory); kInMemory for buffers already in memory.
  enum class Pages { kRead, kReadOnce, kInMemory } pages = Pages::kRead;
};

// Computes the hashes of the leaves [lo, hi) of in on the calling thread,
// many leaves per hashing call, and hands each group of consecutive leaves to
// emit in ascending order. Returns the index of the first leaf whose kv entry
// reaches past the end of in.kvs (that leaf's group is not handed on, and
// nothing after it is hashed), or -1.
// Requires: hi <= in.leaves.size() / in.recordSize; unless in.pages is
// kInMemory, in.leaves and in.kvs start where a mapping starts (their pages
// are readied ahead of the reader, as PagesAhead says).
int64_t hashLeafGroups(const LeafInput& in, int64_t lo, int64_t hi, const LeafGroupSink& emit);

}  // namespace merkfix
