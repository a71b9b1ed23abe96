// The one merge of two cursors, by stored hash and then by key, and the
// merge of a chunk, which goes over to runs of leaves where the trees share
// next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/diff_cursor.h"
#include "tree/diff_types.h"

namespace merkfix {

// How a merge of two cursors stopped.
enum class MergeEnd {
  kDone,    // both cursors are empty
  kFault,   // a record read contradicted the layout: result->fault says which
  kPaused,  // the cursors have visited `visitLimit` leaves between them
  kFull,    // *lines holds lineLimit lines, or a few thousand steps were taken
};

// Merges two cursors, counting each key's line in *r and appending it to
// *lines. Each step takes one subtree off the front of a cursor or splits
// one: two leaves are compared by key (and a key of both by stored hash),
// two other subtrees with the same stored hash are taken to hold the same
// leaves and are passed over unread, and
// otherwise the larger subtree is split (both when they are alike in size:
// trees of the same shape then descend side by side and meet their equal
// subtrees pair by pair). What lies left of both fronts has been compared,
// and every key there is smaller than every key still on either stack, so a
// merge that stopped goes on from the fronts, as if it had not stopped.
MergeEnd mergeCursors(DiffCursor& a, DiffCursor& b, DiffResult* r, int64_t visitLimit,
                      DiffBatch* lines, size_t lineLimit);

// A chunk's merge: by descent, a stretch of `stretch` leaves visited at a
// time, while it passes over at least as many leaves as it visits. Once a
// stretch passes over fewer, the trees share next to no subtrees there, and
// the descent would only read a branch record for nearly every leaf (a
// cache miss each) to split subtrees down to single leaves: the rest of the
// chunk is merged as two runs of leaves (DiffCursor::toLeafRun; mergeCursors
// then steps through them leaf by leaf, with the same lines). The chunk
// ends at leaf end[T] of each tree.
class ChunkMerge {
 public:
  ChunkMerge(DiffCursor* a, DiffCursor* b, const int64_t end[2], int64_t stretch);

  // Merges on until the chunk is done, a fault, or kFull as mergeCursors.
  MergeEnd step(DiffResult* r, DiffBatch* lines, size_t lineLimit);

 private:
  int64_t passed() const;

  DiffCursor* a_;
  DiffCursor* b_;
  const int64_t end_[2];
  const int64_t stretch_;
  int64_t stretchVisits_, stretchPassed_;  // where the stretch began
  bool runs_ = false;
};

}  // namespace merkfix
