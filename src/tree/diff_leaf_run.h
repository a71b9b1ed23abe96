// One tree's leaves read in index order without their branches, and the merge
// of two such runs: for the stretches of a comparison where the two trees
// share no subtrees, which the descent would only split down to single
// leaves, one branch record at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "tree/diff_cursor.h"
#include "tree/records.h"
#include "tree/tree_diff.h"

namespace merkfix {

// A branch below the subtrees that a run took over which contradicts the
// layout (checkBranch's reason `what`), and `leaf`, the first leaf of the
// subtree that the branch heads as its checked parent gives it: the descent
// opens the branch when it reaches that leaf, and the run reports the fault
// there too, after any fault of a leaf before it. leaf -1: none.
struct BranchFaultAhead {
  int64_t leaf = -1;
  int64_t record = -1;
  const char* what = nullptr;
};

// Leaves [from, to) of one tree, read and checked one after the other as
// the cursor's visit checks them; each leaf read is counted in
// result->recordsRead, and the first fault is set in result->fault.
class DiffLeafRun {
 public:
  // The leaves read must have keys greater than previous's (but previous's
  // own leaf, which may be read again). Reads are followed on the pages
  // given (the cursor's), for their read-ahead.
  DiffLeafRun(const DiffTree& t, int which, DiffResult* result, int64_t from, int64_t to,
              DiffBound previous, BranchFaultAhead ahead, DiffPages* leaves, DiffPages* kvs)
      : t_(t),
        which_(which),
        result_(result),
        at_(from),
        to_(to),
        previous_(previous.index),
        previousKey_(previous.key),
        ahead_(ahead),
        leaves_(leaves),
        kvs_(kvs),
        follow_(!leaves->quiet() || !kvs->quiet()) {}

  bool more() const { return at_ < to_; }

  // Reads leaf at(): its kv entry lies inside kvs and its key is greater
  // than the key of the leaf read before it. Returns false, with the fault
  // set, when either does not hold, or when the leaf is that of the branch
  // fault ahead.
  bool read() {
    if (at_ == ahead_.leaf) return fail(DiffFault::Kind::kBranch, ahead_.record, ahead_.what);
    ++result_->recordsRead;
    const Leaf leaf = readLeaf(t_.leaves, at_, kFullSize);
    if (follow_) {
      leaves_->note(static_cast<size_t>(at_) * kFullSize);
      kvs_->note(leaf.entryOffset < t_.kvs.size() ? leaf.entryOffset : 0);
    }
    Entry e;
    if (!readEntry(t_.kvs, leaf, &e)) return fail(DiffFault::Kind::kEntry, at_);
    if (previous_ >= 0 && previous_ != at_ && keyCompare(previousKey_, e.key) >= 0) {
      return fail(DiffFault::Kind::kOrder, at_, nullptr, previous_);
    }
    previous_ = at_;
    previousKey_ = e.key;
    return true;
  }

  // The leaf read last: its key, its stored hash.
  Bytes key() const { return previousKey_; }
  const uint8_t* hash() const { return hashAt(t_.leaves, at_); }
  void next() { ++at_; }

  // The leaf read last (or previous, when none was).
  DiffBound last() const { return DiffBound{previous_, previousKey_}; }

 private:
  bool fail(DiffFault::Kind kind, int64_t record, const char* what = nullptr,
            int64_t previous = -1) {
    result_->fault = DiffFault{kind, which_, record, what, previous};
    return false;
  }

  const DiffTree& t_;
  const int which_;
  DiffResult* result_;
  int64_t at_;
  const int64_t to_;
  int64_t previous_;
  Bytes previousKey_;
  const BranchFaultAhead ahead_;
  DiffPages* leaves_;
  DiffPages* kvs_;
  const bool follow_;  // whether reads are followed for read-ahead
};

// Merges two runs by key, as mergeCursors merges two cursors whose subtrees
// are all single leaves: each key's line counted in *r and given to
// emit(kind, key) (which returns false to stop), tick() every few thousand
// steps (likewise). A leaf of both runs with the same stored hash in both
// gives no line.
template <class Emit, class Tick>
MergeEnd mergeLeafRuns(DiffLeafRun& a, DiffLeafRun& b, DiffResult* r, Emit&& emit, Tick&& tick) {
  constexpr int kTickSteps = 4096;
  bool readA = false, readB = false;  // whether each run's leaf at hand has been read
  for (int step = 1;; ++step) {
    if (step == kTickSteps) {
      step = 0;
      if (!tick()) return MergeEnd::kStopped;
    }
    // As in the descent, the first tree's leaf is read before the second's.
    if (!readA && a.more()) {
      if (!a.read()) return MergeEnd::kFault;
      readA = true;
    }
    if (!readB && b.more()) {
      if (!b.read()) return MergeEnd::kFault;
      readB = true;
    }
    int order;
    if (readA && readB) {
      order = keyCompare(a.key(), b.key());
    } else if (readA || readB) {
      order = readA ? -1 : 1;
    } else {
      return MergeEnd::kDone;
    }
    bool more = true;
    if (order < 0) {
      ++r->onlyFirst;
      more = emit(DiffKind::kOnlyFirst, a.key());
      a.next();
      readA = false;
    } else if (order > 0) {
      ++r->onlySecond;
      more = emit(DiffKind::kOnlySecond, b.key());
      b.next();
      readB = false;
    } else {
      if (std::memcmp(a.hash(), b.hash(), kDigestSize) != 0) {
        ++r->changed;
        more = emit(DiffKind::kChanged, a.key());
      }
      a.next();
      b.next();
      readA = readB = false;
    }
    if (!more) return MergeEnd::kStopped;
  }
}

}  // namespace merkfix
