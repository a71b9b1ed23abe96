// Where the rest of a long merge is cut into chunks, one after the other in
// key order, each holding at most a given number of leaves of either tree.
#pragma once

#include <cstdint>

#include "tree/diff_cursor.h"
#include "tree/tree_diff.h"

namespace merkfix {

// One chunk of the keys: in each tree T the leaves [lo[T], hi[T]), whose
// keys lie above the key of leaf after[T] and below that of leaf before[T]
// (leaves read while finding the cuts, or the last leaf that the merge
// before the chunks visited; index -1 where there is none).
struct DiffChunk {
  int64_t lo[2], hi[2];
  DiffBound after[2], before[2];
};

class DiffCutter {
 public:
  // The chunks of leaves [from[T], n[T]) of both trees, of at most `leaves`
  // leaves of each tree; last[T] is the leaf visited last before from[T].
  DiffCutter(const DiffTree& first, const DiffTree& second, const int64_t from[2],
             const DiffBound last[2], int64_t leaves);

  // The next chunk; false when there is none left (after the chunk that
  // ends the trees, or a fault). The cut at its end is at the smaller of the
  // keys of leaf lo[T] + leaves in either tree, and is found in each tree by
  // a search over its leaves (which lie in key order) between lo[T] and
  // lo[T] + leaves, from the top down in doubling steps and then by halves;
  // each leaf read there is counted and its kv entry checked. A fault there
  // is returned in *fault (the chunk is then empty).
  bool next(DiffChunk* chunk, DiffFault* fault);

  int64_t recordsRead() const { return recordsRead_; }

 private:
  bool key(int t, int64_t i, Bytes* key, DiffFault* fault);

  const DiffTree* trees_[2];
  int64_t count_[2];
  int64_t at_[2];
  DiffBound after_[2];
  const int64_t leaves_;
  bool done_ = false;
  int64_t recordsRead_ = 0;
};

}  // namespace merkfix
