// mergeCursors and ChunkMerge.
#include "tree/diff_merge.h"

#include <algorithm>
#include <cstring>

#include "tree/records.h"

namespace merkfix {

namespace {
// Steps between the merge's returns, so that its lines go out soon after
// they are found and a caller can look at the clock.
constexpr int kSteps = 4096;

void addLine(DiffResult* r, DiffBatch* lines, DiffKind kind, Bytes key, int64_t first,
             int64_t second) {
  ++(kind == DiffKind::kOnlyFirst    ? r->onlyFirst
     : kind == DiffKind::kOnlySecond ? r->onlySecond
                                     : r->changed);
  lines->lines.push_back(DiffLine{key, {first, second}, kind});
}

// Two leaves met by both cursors: by key, and a key of both by stored hash.
// Keys first: where every key differs, the hashes of two leaves differ too,
// and their comparison is work the key's does not spare.
void compareLeaves(DiffResult* r, DiffBatch* lines, int order, Bytes key, const uint8_t* hashA,
                   const uint8_t* hashB, int64_t first, int64_t second) {
  if (order < 0) {
    addLine(r, lines, DiffKind::kOnlyFirst, key, first, -1);
  } else if (order > 0) {
    addLine(r, lines, DiffKind::kOnlySecond, key, -1, second);
  } else if (std::memcmp(hashA, hashB, kDigestSize) != 0) {
    addLine(r, lines, DiffKind::kChanged, key, first, second);
  }
}

// The merge of two runs of leaves (DiffCursor::toLeafRun), as the descent
// would merge them leaf by leaf: both leaves at hand taken before either is
// visited, the first tree's visited before the second's, and the same lines.
// Inline and without a node a leaf: here a step is a few nanoseconds, and
// each leaf is taken and visited once, right after the step that moved on.
MergeEnd mergeRuns(DiffCursor& a, DiffCursor& b, DiffResult* r, DiffBatch* lines,
                   size_t lineLimit) {
  if (!a.runTake() || !b.runTake() || !a.runVisit() || !b.runVisit()) return MergeEnd::kFault;
  for (int step = 0;; ++step) {
    if (step == kSteps || lines->size() >= lineLimit) return MergeEnd::kFull;
    const bool doneA = a.empty(), doneB = b.empty();
    if (doneA && doneB) return MergeEnd::kDone;
    const int order = doneA ? 1 : doneB ? -1 : keyCompare(a.runKey(), b.runKey());
    if (order < 0) {
      addLine(r, lines, DiffKind::kOnlyFirst, a.runKey(), a.runLeaf(), -1);
      a.runNext();
      if (!a.runTake() || !a.runVisit()) return MergeEnd::kFault;
    } else if (order > 0) {
      addLine(r, lines, DiffKind::kOnlySecond, b.runKey(), -1, b.runLeaf());
      b.runNext();
      if (!b.runTake() || !b.runVisit()) return MergeEnd::kFault;
    } else {
      compareLeaves(r, lines, 0, a.runKey(), a.runHash(), b.runHash(), a.runLeaf(), b.runLeaf());
      a.runNext();
      b.runNext();
      if (!a.runTake() || !b.runTake() || !a.runVisit() || !b.runVisit()) return MergeEnd::kFault;
    }
  }
}
}  // namespace

MergeEnd mergeCursors(DiffCursor& a, DiffCursor& b, DiffResult* r, int64_t visitLimit,
                      DiffBatch* lines, size_t lineLimit) {
  if (a.inRun()) return mergeRuns(a, b, r, lines, lineLimit);
  for (int step = 0;; ++step) {
    if (step == kSteps || lines->size() >= lineLimit) return MergeEnd::kFull;
    if (a.visits() + b.visits() >= visitLimit) return MergeEnd::kPaused;
    if (!a.ready() || !b.ready()) return MergeEnd::kFault;
    // Both cursors' next records are asked for before either is read, so
    // that the disk works on them together.
    a.askAhead();
    b.askAhead();
    if (a.empty() && b.empty()) return MergeEnd::kDone;
    if (b.empty() || a.empty()) {
      DiffCursor& c = a.empty() ? b : a;
      if (!c.top().leaf()) {
        if (!c.expand()) return MergeEnd::kFault;
        continue;
      }
      if (!c.visit()) return MergeEnd::kFault;
      const DiffNode& n = c.top();
      if (&c == &a) {
        addLine(r, lines, DiffKind::kOnlyFirst, n.key, n.index, -1);
      } else {
        addLine(r, lines, DiffKind::kOnlySecond, n.key, -1, n.index);
      }
      c.pop();
      continue;
    }
    DiffNode& x = a.top();
    DiffNode& y = b.top();
    if (x.leaf() && y.leaf()) {
      if (!a.visit() || !b.visit()) return MergeEnd::kFault;
      const int order = keyCompare(x.key, y.key);
      compareLeaves(r, lines, order, order > 0 ? y.key : x.key, x.hash, y.hash, x.index, y.index);
      if (order <= 0) a.pop();
      if (order >= 0) b.pop();
      continue;
    }
    if (std::memcmp(x.hash, y.hash, kDigestSize) == 0) {
      // The same leaves on both sides. A leaf read is still checked.
      if (x.leaf() && !a.visit()) return MergeEnd::kFault;
      if (y.leaf() && !b.visit()) return MergeEnd::kFault;
      a.pop();
      b.pop();
      continue;
    }
    const uint32_t nx = x.leafCount, ny = y.leafCount;
    const bool splitX = !x.leaf() && (y.leaf() || nx >= ny);
    const bool splitY = !y.leaf() && (x.leaf() || ny >= nx);
    if (splitX && !a.expand()) return MergeEnd::kFault;
    if (splitY && !b.expand()) return MergeEnd::kFault;
  }
}

ChunkMerge::ChunkMerge(DiffCursor* a, DiffCursor* b, const int64_t end[2], int64_t stretch)
    : a_(a), b_(b), end_{end[0], end[1]}, stretch_(std::max<int64_t>(1, stretch)) {
  stretchVisits_ = 0;
  stretchPassed_ = passed();
}

int64_t ChunkMerge::passed() const {
  return (a_->empty() ? end_[0] : a_->front()) + (b_->empty() ? end_[1] : b_->front());
}

MergeEnd ChunkMerge::step(DiffResult* r, DiffBatch* lines, size_t lineLimit) {
  for (;;) {
    if (runs_) return mergeCursors(*a_, *b_, r, INT64_MAX, lines, lineLimit);
    const int64_t limit =
        stretch_ < INT64_MAX - stretchVisits_ ? stretchVisits_ + stretch_ : INT64_MAX;
    const MergeEnd end = mergeCursors(*a_, *b_, r, limit, lines, lineLimit);
    if (end != MergeEnd::kPaused) return end;
    const int64_t visits = a_->visits() + b_->visits(), now = passed();
    const int64_t visited = visits - stretchVisits_;
    if (now - stretchPassed_ - visited < visited) {
      a_->toLeafRun();
      b_->toLeafRun();
      runs_ = true;
    }
    stretchVisits_ = visits;
    stretchPassed_ = now;
  }
}

}  // namespace merkfix
