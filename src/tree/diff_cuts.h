// Where the rest of a long merge is cut into chunks, one after the other in
// key order, each holding at most a given number of leaves of either tree,
// and the subtrees each chunk starts from, split off the cursors of the
// merge before the chunks: a chunk starts where its cut was found, never
// again from the root.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/diff_cursor.h"
#include "tree/diff_types.h"

namespace merkfix {

// One chunk of the keys: in each tree T the leaves [lo[T], hi[T]), whose
// keys lie above the key of leaf after[T] and below that of leaf before[T]
// (leaves read while finding the cuts, or the last leaf that the merge
// before the chunks visited; index -1 where there is none).
struct DiffChunk {
  int64_t lo[2], hi[2];
  DiffBound after[2], before[2];
  std::vector<DiffNode> items[2];  // the subtrees of each tree that hold its leaves, left to right
};

class DiffCutter {
 public:
  // The chunks of what is left on the two cursors (the leaves from their
  // fronts on), of at most `leaves` leaves of each tree, cut in that order
  // from the cursors, which the cutter takes over.
  DiffCutter(DiffCursor first, DiffCursor second, int64_t leaves);

  // The next chunk; false when there is none left (after the chunk that
  // ends the trees, or a fault). The cut at its end is at the smaller of the
  // keys of leaf lo[T] + leaves in either tree, and is found in each tree by
  // a search over its leaves (which lie in key order) between lo[T] and
  // lo[T] + leaves, from the top down in doubling steps and then by halves;
  // each leaf read there is counted and its kv entry checked. Then the
  // subtrees left of the cut are split off each cursor. The records read
  // are counted in *result, and a fault is set there (the chunk is then
  // not to be merged, and it is the last).
  bool next(DiffChunk* chunk, DiffResult* result);

 private:
  bool key(int t, int64_t i, Bytes* key, DiffResult* result);
  // Splits the chunk's subtrees off the cursors.
  bool split(DiffChunk* chunk, DiffResult* result);

  DiffCursor cursors_[2];
  const DiffTree* trees_[2];
  int64_t count_[2];
  int64_t at_[2];
  DiffBound after_[2];
  const int64_t leaves_;
  bool done_ = false;
};

}  // namespace merkfix
