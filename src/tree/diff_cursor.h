// One tree's side of a comparison: the subtrees still to compare, leftmost
// on top, each record checked when it is read; a run of leaves taken one
// after the other where the trees share next to nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "io/diff_pages.h"
#include "tree/diff_types.h"
#include "tree/records.h"

namespace merkfix {

// Something still to compare: a branch or a leaf whose record has been read,
// or a span, the leaves [lo, hi) of branch `index` that lie right of lo,
// whose subtrees are found again by a descent from that branch when the
// cursor reaches them. Spans hold what a deep tree's cursor would otherwise
// keep one subtree per level of: the cursor's memory stays bounded, and each
// span costs one descent of its own length.
struct DiffNode {
  enum class Form : uint8_t { kBranch, kLeaf, kSpan };
  int64_t index;
  const uint8_t* hash;  // the stored hash, in the record's mapping (null for a span)
  int64_t lo, hi;       // its leaves, as its checked parent gives them ([0, n) for the root)
  int64_t parent;       // the branch whose child it is (-1: the root, or unknown)
  Bytes key;            // a visited leaf's key
  uint32_t leafCount;   // as the record states it (1 for a leaf); checked when expanded
  Form form;
  bool rightChild;       // the right child of parent: their leaves end together
  bool asked = false;    // what it leads to has been asked of the disk
  bool visited = false;  // a leaf whose entry and key have been checked

  bool leaf() const { return form == Form::kLeaf; }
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

// One tree's cursor. Each record it reads is counted in result->recordsRead,
// and the first fault it finds is set in result->fault (countInto changes
// where). The top is never a span once ready() has returned true.
class DiffCursor {
 public:
  DiffCursor(const DiffTree& t, int which, DiffResult* result);

  // The whole tree: its root alone on the stack.
  void start();
  // The subtrees given, left to right, as the stack (from splitOff).
  void take(std::vector<DiffNode> items);

  void countInto(DiffResult* result) { result_ = result; }
  const DiffTree& tree() const { return t_; }

  // Moves what lies left of leaf `hi` off the stack into *out, left to right,
  // opening the subtrees that hold both leaf hi - 1 and leaf hi. Returns
  // false, with the fault set, when a branch opened contradicts the layout.
  bool splitOff(int64_t hi, std::vector<DiffNode>* out);

  // Makes the top a branch or a leaf (a span on top is opened). Returns
  // false, with the fault set, when a branch read contradicts the layout.
  bool ready() {
    return stack_.empty() || stack_.back().form != DiffNode::Form::kSpan || openSpans();
  }

  // After start or take, for a merge that will read nearly all below the
  // stack: finds whether the pages of the records there are all in the page
  // cache now (then askAhead has nothing left to ask), and maps them at once
  // in the files whose mapNow is set (nodes, leaves, kvs). Notes where in
  // each file those records begin (covered).
  void mapCovered(const bool mapNow[3]);
  // Where the records below the stack began in nodes, leaves and kvs when
  // mapCovered looked (kNotCovered for kvs whose entries do not lie in the
  // leaves' order): the merge reads nothing of the file before it.
  static constexpr size_t kNotCovered = ~size_t{0};
  size_t covered(int file) const { return covered_[file]; }

  bool empty() const { return run_ ? runAt_ >= runTo_ : stack_.empty(); }
  DiffNode& top() { return stack_.back(); }
  // Takes the top off.
  void pop() { stack_.pop_back(); }
  // The first leaf still to compare (the leaf count when none is left).
  int64_t front() const;
  int64_t leafCount() const { return leafCount_; }

  // Replaces the branch on top by its two children, once its record has
  // passed checkBranch. Returns false, with the fault set, when it has not.
  bool expand();

  // Checks the leaf on top, once: its kv entry lies inside kvs and its key
  // is greater than the key of the leaf visited before it (or of the bound
  // given to follow). Returns false, with the fault set, when either does
  // not hold.
  // Inline, as the rest of a step: a run of leaves takes a few nanoseconds
  // a leaf.
  bool visit() {
    DiffNode& n = stack_.back();
    if (n.visited) return true;
    n.visited = true;
    if (!check(n.index)) return false;
    n.key = previousKey_;
    return true;
  }

  // In a run (toLeafRun), the merge steps through the leaf at hand, the
  // run's next, without a node on the stack: it takes the leaf (counting its
  // record; false, with the fault set, when the leaf is where the branch
  // fault found ahead is reported), visits it as visit does, compares by
  // runKey and runHash, and moves on with runNext. Each call but runNext does
  // its work once a leaf, and nothing once the run is done (empty()).
  bool inRun() const { return run_; }
  bool runTake() {
    if (runTaken_ || runAt_ >= runTo_) return true;
    if (runAt_ == ahead_.leaf) return runFault();
    runTaken_ = true;
    ++result_->recordsRead;
    return true;
  }
  bool runVisit() {
    if (runVisited_ || runAt_ >= runTo_) return true;
    runVisited_ = true;
    return check(runAt_);
  }
  int64_t runLeaf() const { return runAt_; }
  Bytes runKey() const { return previousKey_; }  // once visited
  const uint8_t* runHash() const { return hashAt(t_.leaves, runAt_); }
  void runNext() {
    ++runAt_;
    runTaken_ = runVisited_ = false;
  }

  // Asks the disk for what the subtrees not yet asked about lead to: a
  // branch's two children, a leaf's kv entry. The cursor's own new top
  // comes first, then those further down, which the comparison reaches later.
  void askAhead();

  // From here on the cursor steps through the leaves under its stack one
  // after the other in the file, reading no branch: for the stretches where
  // the trees share no subtrees, which the descent would only split down to
  // single leaves, a branch record (a cache miss) for nearly every leaf.
  // Every branch below the stack is read and checked here first, in file
  // order; where one contradicts the layout, the first that the descent
  // would open is found, and the run reports it on reaching the first leaf
  // of that branch's subtree. The subtrees right of that one are left unread.
  void toLeafRun();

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
  // A branch fault below the stack that a run reports at `leaf`.
  struct FaultAhead {
    int64_t leaf = -1;
    int64_t record = -1;
    const char* what = nullptr;
  };

  // Reads and checks branch n and makes its two children's nodes.
  bool open(const DiffNode& n, DiffNode* left, DiffNode* right);
  // Replaces the span on top by the subtrees it stands for.
  bool openSpan();
  // Pushes n, first folding the oldest subtrees into a span when the
  // stack has grown long.
  void push(const DiffNode& n);
  void fold();
  // Sets aboveSpans_ from the stack.
  void findSpans();
  // Checks every branch below subtree n (a branch). Returns false, with
  // *ahead set, when one contradicts the layout.
  bool checkBelow(const DiffNode& n, FaultAhead* ahead);
  DiffNode branchNode(int64_t a, int64_t lo, int64_t hi);
  DiffNode leafNode(int64_t i) {
    leaves_.note(static_cast<size_t>(i) * kFullSize);
    ++result_->recordsRead;
    return DiffNode{i, hashAt(t_.leaves, i), i, i + 1, -1, {}, 1, DiffNode::Form::kLeaf, false};
  }
  // Checks leaf i, visited now: its kv entry lies inside kvs and its key is
  // greater than the key of the leaf visited before it. Sets previousKey_
  // to its key.
  bool check(int64_t i) {
    ++visits_;
    leaves_.note(static_cast<size_t>(i) * kFullSize);
    const Leaf leaf = readLeaf(t_.leaves, i, kFullSize);
    kvs_.note(leaf.entryOffset < t_.kvs.size() ? leaf.entryOffset : 0);
    Entry e;
    if (!readEntry(t_.kvs, leaf, &e)) return entryFault(i);
    if (previous_ >= 0 && previous_ != i && !keyLess(previousKey_, e.key)) return orderFault(i);
    previous_ = i;
    previousKey_ = e.key;
    return true;
  }
  // The slower paths of runTake and ready: the fault a run reaches, spans
  // opened.
  bool runFault();
  bool openSpans();
  bool entryFault(int64_t i);
  bool orderFault(int64_t i);
  void askRecord(int64_t i, bool leaf);
  bool fail(DiffFault::Kind kind, int64_t record, const char* what = nullptr,
            int64_t previous = -1);

  const DiffTree& t_;
  const int which_;
  DiffResult* result_;
  const int64_t branchCount_, leafCount_;
  DiffPages nodes_, leaves_, kvs_;
  std::vector<DiffNode> stack_;  // bottom first; bounded by fold
  size_t aboveSpans_ = 0;        // the items from here up are not under a span
  int64_t previous_ = -1;        // the leaf visited last, and its key
  Bytes previousKey_;
  int64_t visits_ = 0;
  bool askNothing_ = false;
  size_t covered_[3] = {kNotCovered, kNotCovered, kNotCovered};
  // A run of leaves [runAt_, runTo_) (toLeafRun), runAt_ the leaf at hand.
  bool run_ = false;
  bool runTaken_ = false, runVisited_ = false;
  int64_t runAt_ = 0, runTo_ = 0;
  FaultAhead ahead_;
};

}  // namespace merkfix
