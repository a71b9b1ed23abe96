// One tree's side of a comparison (a stack of the subtrees still to compare,
// leftmost on top, and the checks of each record read), and the merge of two
// such cursors that diffTrees runs on one thread or on each part of the keys.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "tree/records.h"
#include "tree/tree_diff.h"

namespace merkfix {

// The read pattern of one file, and the advice it takes. The mappings are
// advised for random access (adviseRandom, once for the comparison: the
// kernel then reads no more than a faulting page), so every read-ahead is
// asked for here: the pages of records the descent
// will need (soon), and windows along runs of consecutive pages (note).
class DiffPages {
 public:
  explicit DiffPages(Bytes view);

  // Bytes [begin, end) are about to be read nearly whole: when they are all
  // in the page cache, their pages are mapped now, at once, instead of
  // faulting in one by one; no advice is then asked for them. Returns
  // whether they were.
  bool mapResident(size_t begin, size_t end);

  // Takes the pages that mapResident mapped out of this process's page
  // tables again (their data stays in the page cache): each thread releases
  // what it mapped, instead of the process all at once at its end.
  void unmapMapped();

  // While quiet, reads are not followed (note does nothing): for a cursor
  // whose records are all mapped already.
  void quiet(bool on) { quiet_ = on; }
  bool quiet() const { return quiet_; }

  // A read at offset `at` is about to be made.
  void note(size_t at);

  // Bytes [begin, end) will be read soon: asks for them now unless they lie
  // near the reads of late. Advice only; nothing is read here.
  void soon(size_t begin, size_t end);

 private:
  static constexpr size_t kNone = ~size_t{0} / 2;
  Bytes view_;
  size_t page_;
  size_t last_ = kNone;
  size_t run_ = 0;
  size_t readyFrom_ = 0, readyTo_ = 0;
  size_t window_;
  size_t mappedFrom_ = 0, mappedTo_ = 0;  // pages mapped by mapResident
  bool quiet_ = false;
};

// A subtree still to compare: a branch or a leaf whose record has been read.
struct DiffNode {
  int64_t index;
  const uint8_t* hash;  // the stored hash, in the record's mapping
  uint32_t leafCount;   // as the record states it (1 for a leaf); checked when expanded
  bool leaf;
  bool asked = false;    // what it leads to has been asked of the disk
  bool visited = false;  // a leaf whose entry and key have been checked
  int64_t lo, hi;        // its leaves, as its checked parent gives them ([0, n) for the root)
  Bytes key;             // a visited leaf's key
};

// A leaf read before those a cursor visits, whose key bounds theirs: each
// leaf visited but this one must have a greater key. index -1: none.
struct DiffBound {
  int64_t index = -1;
  Bytes key;
};

// Unsigned bytewise order, a proper prefix first: negative when a comes
// first, 0 when the keys are equal, positive when b comes first. Eight bytes
// at a time as big-endian words, inline: a merge compares every key twice
// (with the other tree's and with the one before it), and the keys of one
// tree often share a long front.
inline int keyCompare(Bytes a, Bytes b) {
  const size_t n = std::min(a.size(), b.size());
  const uint8_t* p = a.data();
  const uint8_t* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = __builtin_bswap64(readU64(p + i)), y = __builtin_bswap64(readU64(q + i));
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool keyLess(Bytes a, Bytes b) { return keyCompare(a, b) < 0; }

class DiffLeafRun;
struct BranchFaultAhead;

// One tree's cursor: the subtrees still to compare, leftmost on top. Each
// record it reads is counted in result->recordsRead, and the first fault it
// finds is set in result->fault.
class DiffCursor {
 public:
  DiffCursor(const DiffTree& t, int which, DiffResult* result);

  // Fills the empty stack with the largest subtrees that together hold
  // leaves [lo, hi), found by descending from the root (the whole tree:
  // the root alone). Returns false, with the fault set, when a branch read
  // on the way contradicts the layout.
  bool cover(int64_t lo, int64_t hi);

  // After cover, for a merge that will read nearly all below the stack:
  // maps the pages of the records there that are in the page cache now.
  // When all are, askAhead has nothing left to ask.
  void mapCovered();
  // Once the merge below the stack is done: unmaps what mapCovered mapped.
  void unmapCovered();

  bool empty() const { return stack_.empty(); }
  DiffNode& top() { return stack_.back(); }
  void pop() { stack_.pop_back(); }
  // The first leaf still to compare (the leaf count when none is left).
  int64_t front() const { return stack_.empty() ? leafCount_ : stack_.back().lo; }
  int64_t leafCount() const { return leafCount_; }

  // Replaces the branch on top by its two children, once its record has
  // passed checkBranch. Returns false, with the fault set, when it has not.
  bool expand();

  // Checks the leaf on top, once: its kv entry lies inside kvs and its key
  // is greater than the key of the leaf visited before it (or of the bound
  // given to follow). Returns false, with the fault set, when either does
  // not hold.
  bool visit();

  // Asks the disk for what the subtrees not yet asked about lead to: a
  // branch's two children, a leaf's kv entry. The cursor's own new top
  // comes first, then those further down, which the comparison reaches later.
  void askAhead();

  // Hands the subtrees on the stack over to a run of their leaves
  // (tree/diff_leaf_run.h), which reads no branch, and empties the stack.
  // Every branch below them is read and checked here first, one after the
  // other in the file; where one contradicts the layout, the first that the
  // descent would open is found, and the run reports it on reaching its
  // subtree's first leaf. The subtrees right of that one are left unread.
  DiffLeafRun leafRun();

  // The leaf visited last (or the bound it follows, when none was visited).
  DiffBound last() const { return DiffBound{previous_, previousKey_}; }
  // The leaves visited from now on have keys greater than bound's (bound's
  // own leaf excepted, which may be visited again).
  void follow(DiffBound bound) {
    previous_ = bound.index;
    previousKey_ = bound.key;
  }
  // Checks that the leaf visited last lies below bound, a leaf read after
  // it in key order: its key smaller, or it is bound's own leaf. Returns
  // false, with the order fault set at bound's leaf, when it does not.
  bool below(DiffBound bound);

  int64_t visits() const { return visits_; }

 private:
  // Reads and checks branch n and makes its two children's nodes.
  bool open(const DiffNode& n, DiffNode* left, DiffNode* right);
  // Checks every branch below subtree n (a branch). Returns false, with
  // *ahead set, when one contradicts the layout.
  bool checkBelow(const DiffNode& n, BranchFaultAhead* ahead);
  DiffNode branchNode(int64_t a, int64_t lo, int64_t hi);
  DiffNode leafNode(int64_t i);
  void askRecord(int64_t i, bool leaf);
  bool fail(DiffFault::Kind kind, int64_t record, const char* what = nullptr,
            int64_t previous = -1);

  const DiffTree& t_;
  const int which_;
  DiffResult* result_;
  const int64_t branchCount_, leafCount_;
  DiffPages nodes_, leaves_, kvs_;
  std::vector<DiffNode> stack_;  // no deeper than the tree is high
  int64_t previous_ = -1;        // the leaf visited last, and its key
  Bytes previousKey_;
  int64_t visits_ = 0;
  bool askNothing_ = false;
};

// How a merge of two cursors ended.
enum class MergeEnd {
  kDone,     // both cursors are empty
  kFault,    // a record read contradicted the layout: result->fault says which
  kPaused,   // the cursors have visited `visitLimit` leaves between them
  kStopped,  // emit or tick returned false
};

// Merges two cursors by stored hash and then by key, counting each key's line
// in *r and giving it to emit(kind, key) (which returns false to stop);
// tick() comes every few thousand steps (likewise). Each step takes one
// subtree off the front of a cursor or splits one: what lies left of both
// fronts has been compared, and every key there is smaller than every key
// still on either stack, so a paused merge can go on from the fronts.
template <class Emit, class Tick>
MergeEnd mergeCursors(DiffCursor& a, DiffCursor& b, DiffResult* r, int64_t visitLimit, Emit&& emit,
                      Tick&& tick) {
  constexpr int kTickSteps = 4096;
  for (int step = 1;; ++step) {
    if (step == kTickSteps) {
      step = 0;
      if (!tick()) return MergeEnd::kStopped;
    }
    if (a.visits() + b.visits() >= visitLimit) return MergeEnd::kPaused;
    // Both cursors' next records are asked for before either is read, so
    // that the disk works on them together.
    a.askAhead();
    b.askAhead();
    if (a.empty() && b.empty()) return MergeEnd::kDone;
    if (b.empty() || a.empty()) {
      DiffCursor& c = a.empty() ? b : a;
      if (!c.top().leaf) {
        if (!c.expand()) return MergeEnd::kFault;
        continue;
      }
      if (!c.visit()) return MergeEnd::kFault;
      const DiffKind kind = &c == &a ? DiffKind::kOnlyFirst : DiffKind::kOnlySecond;
      ++(&c == &a ? r->onlyFirst : r->onlySecond);
      const Bytes key = c.top().key;
      c.pop();
      if (!emit(kind, key)) return MergeEnd::kStopped;
      continue;
    }
    DiffNode& x = a.top();
    DiffNode& y = b.top();
    if (std::memcmp(x.hash, y.hash, kDigestSize) == 0) {
      // The same leaves on both sides. Leaves read are still checked.
      if (x.leaf && !a.visit()) return MergeEnd::kFault;
      if (y.leaf && !b.visit()) return MergeEnd::kFault;
      a.pop();
      b.pop();
      continue;
    }
    if (x.leaf && y.leaf) {
      if (!a.visit() || !b.visit()) return MergeEnd::kFault;
      const Bytes kx = x.key, ky = y.key;
      const int order = keyCompare(kx, ky);
      bool more;
      if (order < 0) {
        ++r->onlyFirst;
        a.pop();
        more = emit(DiffKind::kOnlyFirst, kx);
      } else if (order > 0) {
        ++r->onlySecond;
        b.pop();
        more = emit(DiffKind::kOnlySecond, ky);
      } else {
        ++r->changed;
        a.pop();
        b.pop();
        more = emit(DiffKind::kChanged, kx);
      }
      if (!more) return MergeEnd::kStopped;
      continue;
    }
    // Split the larger subtree (both when they are alike in size: trees of
    // the same shape then descend side by side and meet their equal
    // subtrees pair by pair).
    const uint32_t nx = x.leaf ? 1 : x.leafCount, ny = y.leaf ? 1 : y.leafCount;
    const bool splitX = !x.leaf && (y.leaf || nx >= ny), splitY = !y.leaf && (x.leaf || ny >= nx);
    if (splitX && !a.expand()) return MergeEnd::kFault;
    if (splitY && !b.expand()) return MergeEnd::kFault;
  }
}

}  // namespace merkfix
