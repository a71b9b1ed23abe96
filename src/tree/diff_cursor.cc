// DiffCursor: each record read once and checked before what it leads to is
// taken, and the stack folded into spans where a tree is deep.
#include "tree/diff_cursor.h"

#include <utility>

#include "tree/tree_check.h"

namespace merkfix {

namespace {
// The stack is folded when it holds twice this many items above its last
// span: the oldest kFold of them (the furthest right) become one span. A
// span is opened again with a descent of about kFold branches, so the
// folding at most doubles the branches read, and only on paths of more than
// kFold branches with a subtree waiting at each level.
constexpr size_t kFold = 1024;
}  // namespace

DiffCursor::DiffCursor(const DiffTree& t, int which, DiffResult* result)
    : t_(t),
      which_(which),
      result_(result),
      branchCount_(static_cast<int64_t>(t.nodes.size() / kFullSize)),
      leafCount_(static_cast<int64_t>(t.leaves.size() / kFullSize)),
      nodes_(t.nodes),
      leaves_(t.leaves),
      kvs_(t.kvs) {}

void DiffCursor::start() {
  if (leafCount_ == 0) return;
  push(branchCount_ > 0 ? branchNode(branchCount_ - 1, 0, leafCount_) : leafNode(0));
}

void DiffCursor::take(std::vector<DiffNode> items) {
  stack_.assign(items.rbegin(), items.rend());
  findSpans();
}

void DiffCursor::findSpans() {
  aboveSpans_ = 0;
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].form == DiffNode::Form::kSpan) {
      aboveSpans_ = i + 1;
      break;
    }
  }
}

void DiffCursor::push(const DiffNode& n) {
  stack_.push_back(n);
  if (stack_.size() - aboveSpans_ >= 2 * kFold) fold();
}

void DiffCursor::fold() {
  // Every item above a right child lies under that child's parent (it came
  // from the parent's left child), so a right child and the kFold - 1 items
  // above it are the parent's leaves from the topmost one's first leaf to
  // the parent's last: a span of the parent.
  size_t k = aboveSpans_;
  while (k < stack_.size() && !(stack_[k].rightChild && stack_[k].parent >= 0)) ++k;
  if (stack_.size() - k < kFold) return;
  const DiffNode& bottom = stack_[k];
  DiffNode span{bottom.parent,         nullptr, stack_[k + kFold - 1].lo, bottom.hi, -1, {}, 0,
                DiffNode::Form::kSpan, false};
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k + 1),
               stack_.begin() + static_cast<std::ptrdiff_t>(k + kFold));
  stack_[k] = span;
  aboveSpans_ = k + 1;
}

bool DiffCursor::openSpan() {
  const DiffNode span = stack_.back();
  stack_.pop_back();
  findSpans();
  // The span's branch was checked when it was first opened: its record
  // states the leaves its parent gave it.
  const Branch b = readBranch(t_.nodes, span.index, kFullSize);
  DiffNode x = branchNode(span.index, spanOf(b, span.index).lo, span.hi);
  // Down towards the span's first leaf: each right child passed on the way
  // lies wholly inside the span.
  while (x.lo < span.lo) {
    DiffNode left, right;
    if (!open(x, &left, &right)) return false;
    if (span.lo >= right.lo) {
      x = right;
    } else {
      push(right);
      x = left;
    }
  }
  push(x);
  return true;
}

bool DiffCursor::runFault() { return fail(DiffFault::Kind::kBranch, ahead_.record, ahead_.what); }

bool DiffCursor::openSpans() {
  while (!stack_.empty() && stack_.back().form == DiffNode::Form::kSpan) {
    if (!openSpan()) return false;
  }
  return true;
}

int64_t DiffCursor::front() const {
  if (run_) return runAt_ < runTo_ ? runAt_ : leafCount_;
  return stack_.empty() ? leafCount_ : stack_.back().lo;
}

bool DiffCursor::splitOff(int64_t hi, std::vector<DiffNode>* out) {
  while (!stack_.empty()) {
    const DiffNode& n = stack_.back();
    if (n.lo >= hi) break;
    if (n.hi <= hi) {
      out->push_back(n);
      stack_.pop_back();
      if (stack_.size() < aboveSpans_) findSpans();
      continue;
    }
    if (n.form == DiffNode::Form::kSpan) {
      if (!openSpan()) return false;
    } else if (!expand()) {
      return false;
    }
  }
  return true;
}

void DiffCursor::mapCovered(const bool mapNow[3]) {
  if (stack_.empty()) return;
  const int64_t lo = stack_.back().lo, hi = stack_.front().hi;
  covered_[1] = static_cast<size_t>(lo) * kFullSize;
  bool all = leaves_.takeResident(static_cast<size_t>(lo) * kFullSize,
                                  static_cast<size_t>(hi) * kFullSize, mapNow[1]);
  // The branches under the subtrees lie together in post-order (but for a
  // few ancestors between them): from the leftmost subtree's first branch
  // to the rightmost subtree's root. Those under spans are left to the
  // read-ahead.
  int64_t firstBranch = -1, lastBranch = -1;
  for (const DiffNode& n : stack_) {
    if (n.form == DiffNode::Form::kSpan) all = false;
    if (n.form != DiffNode::Form::kBranch) continue;
    const int64_t from = n.index - int64_t{n.leafCount} + 2;
    firstBranch = firstBranch < 0 ? from : std::min(firstBranch, from);
    lastBranch = std::max(lastBranch, n.index);
  }
  if (firstBranch >= 0 && firstBranch <= lastBranch) {
    covered_[0] = static_cast<size_t>(firstBranch) * kFullSize;
    all &= nodes_.takeResident(static_cast<size_t>(firstBranch) * kFullSize,
                               static_cast<size_t>(lastBranch + 1) * kFullSize, mapNow[0]);
  }
  // The kv entries, when the leaves' entries lie in their order and close
  // together (as where the store writes them): between the first leaf's
  // entry and the last's, at most a few times their share of the file.
  const uint64_t firstEntry = readLeaf(t_.leaves, lo, kFullSize).entryOffset;
  const Leaf last = readLeaf(t_.leaves, hi - 1, kFullSize);
  const uint64_t share = t_.kvs.size() / static_cast<uint64_t>(leafCount_) * (hi - lo);
  if (last.entryOffset >= firstEntry && last.entryOffset - firstEntry <= 4 * share + (1 << 20)) {
    covered_[2] = firstEntry;
    all &=
        kvs_.takeResident(firstEntry, last.entryOffset + 8 + uint64_t{last.keyLength}, mapNow[2]);
  } else {
    all = false;
  }
  // Everything below is in memory and mapped: nothing to ask of the disk.
  askNothing_ = all;
  for (DiffPages* p : {&nodes_, &leaves_, &kvs_}) p->quiet(all);
}

bool DiffCursor::open(const DiffNode& n, DiffNode* left, DiffNode* right) {
  const int64_t a = n.index;
  const auto branchAt = [&](int64_t i) {
    nodes_.note(static_cast<size_t>(i) * kFullSize);
    return readBranch(t_.nodes, i, kFullSize);
  };
  // Read once: the record checked is the record whose children are taken.
  const Branch b = branchAt(a);
  if (const char* what = checkBranchWith(branchAt, b, a, branchCount_, leafCount_)) {
    return fail(DiffFault::Kind::kBranch, a, what);
  }
  // The check has made the children's own records agree with these spans.
  const Range s = spanOf(b, a);
  const Children c = children(b, a);
  *left = c.leftIsLeaf ? leafNode(c.left) : branchNode(c.left, s.lo, b.rightFirstLeaf);
  *right = c.rightIsLeaf ? leafNode(c.right) : branchNode(c.right, b.rightFirstLeaf, s.hi);
  left->parent = right->parent = a;
  right->rightChild = true;
  return true;
}

bool DiffCursor::expand() {
  const DiffNode n = stack_.back();
  stack_.pop_back();
  DiffNode left, right;
  if (!open(n, &left, &right)) return false;
  push(right);
  push(left);
  return true;
}

void DiffCursor::toLeafRun() {
  const int64_t from = stack_.empty() ? 0 : stack_.back().lo;
  const int64_t to = stack_.empty() ? 0 : stack_.front().hi;
  FaultAhead ahead;
  for (size_t i = stack_.size(); i-- > 0 && ahead.leaf < 0;) {
    const DiffNode& n = stack_[i];
    if (n.leaf()) {
      // Counted when its node was made; the run reads it again.
      --result_->recordsRead;
      continue;
    }
    if (n.form == DiffNode::Form::kBranch) {
      checkBelow(n, &ahead);
      continue;
    }
    // A span: the subtrees it stands for, found again, each checked below.
    DiffResult scratch;
    DiffCursor subtrees(t_, which_, &scratch);
    subtrees.take({n});
    if (!subtrees.ready()) {
      ahead = FaultAhead{n.lo, scratch.fault.record, scratch.fault.what};
    }
    for (size_t j = subtrees.stack_.size(); j-- > 0 && ahead.leaf < 0;) {
      const DiffNode& m = subtrees.stack_[j];
      if (m.leaf()) {
        --scratch.recordsRead;
      } else {
        checkBelow(m, &ahead);
      }
    }
    result_->recordsRead += scratch.recordsRead;
  }
  stack_.clear();
  aboveSpans_ = 0;
  run_ = true;
  runTaken_ = runVisited_ = false;
  runAt_ = from;
  runTo_ = to;
  ahead_ = ahead;
}

bool DiffCursor::checkBelow(const DiffNode& n, FaultAhead* ahead) {
  const auto branchAt = [&](int64_t i) { return readBranch(t_.nodes, i, kFullSize); };
  const auto check = [&](int64_t a) {
    return checkBranchWith(branchAt, branchAt(a), a, branchCount_, leafCount_);
  };
  // In file order, the branches below n lie together, its own record last
  // (read when its node was made): each record's children were read just
  // before it, and the pages are taken in order.
  int64_t faulty = n.index;
  const char* what = check(n.index);
  for (int64_t a = n.index - int64_t{n.leafCount} + 2; what == nullptr && a < n.index; ++a) {
    nodes_.note(static_cast<size_t>(a) * kFullSize);
    ++result_->recordsRead;
    what = check(a);
    faulty = a;
  }
  if (what == nullptr) return true;
  // The fault the descent would meet first: each branch before its
  // children, the left before the right, walked by a cursor of its own (so
  // that a deep tree's walk stays bounded too). Only the checked branches'
  // children are taken, so the walk stays below n.
  DiffResult scratch;
  DiffCursor walk(t_, which_, &scratch);
  walk.take({n});
  for (;;) {
    const int64_t lo = walk.empty() ? -1 : walk.top().lo;
    if (!walk.ready() || (!walk.empty() && !walk.top().leaf() && !walk.expand())) {
      *ahead = FaultAhead{lo, scratch.fault.record, scratch.fault.what};
      return false;
    }
    if (walk.empty()) break;
    if (walk.top().leaf()) walk.pop();
  }
  // Every record in n's stretch of the file lies on the walk when each
  // branch on it holds, so the walk has met the fault.
  *ahead = FaultAhead{n.lo, faulty, what};
  return false;
}

bool DiffCursor::below(DiffBound bound) {
  if (bound.index < 0 || previous_ < 0 || previous_ == bound.index) return true;
  if (keyLess(previousKey_, bound.key)) return true;
  return fail(DiffFault::Kind::kOrder, bound.index, nullptr, previous_);
}

void DiffCursor::askAhead() {
  // A run reads its files in order: the read-ahead of note follows it.
  if (askNothing_ || run_) return;
  for (size_t i = stack_.size(); i-- > 0;) {
    DiffNode& n = stack_[i];
    if (n.asked) break;  // everything below was asked about before it
    n.asked = true;
    if (n.form == DiffNode::Form::kSpan) continue;
    if (n.leaf()) {
      const Leaf leaf = readLeaf(t_.leaves, n.index, kFullSize);
      if (leaf.entryOffset < t_.kvs.size()) {
        kvs_.soon(leaf.entryOffset, leaf.entryOffset + 8 + size_t{leaf.keyLength});
      }
      continue;
    }
    // The children as the record states them; indices outside the file
    // are left alone (expand reports them).
    const Children c = children(readBranch(t_.nodes, n.index, kFullSize), n.index);
    askRecord(c.left, c.leftIsLeaf);
    askRecord(c.right, c.rightIsLeaf);
  }
}

void DiffCursor::askRecord(int64_t i, bool leaf) {
  const int64_t count = leaf ? leafCount_ : branchCount_;
  if (i < 0 || i >= count) return;
  (leaf ? leaves_ : nodes_)
      .soon(static_cast<size_t>(i) * kFullSize, static_cast<size_t>(i + 1) * kFullSize);
}

DiffNode DiffCursor::branchNode(int64_t a, int64_t lo, int64_t hi) {
  nodes_.note(static_cast<size_t>(a) * kFullSize);
  const Branch b = readBranch(t_.nodes, a, kFullSize);
  ++result_->recordsRead;
  return DiffNode{a,           hashAt(t_.nodes, a),     lo,   hi, -1, {},
                  b.leafCount, DiffNode::Form::kBranch, false};
}

bool DiffCursor::fail(DiffFault::Kind kind, int64_t record, const char* what, int64_t previous) {
  result_->fault = DiffFault{kind, which_, record, what, previous};
  return false;
}

bool DiffCursor::entryFault(int64_t i) { return fail(DiffFault::Kind::kEntry, i); }

bool DiffCursor::orderFault(int64_t i) {
  return fail(DiffFault::Kind::kOrder, i, nullptr, previous_);
}

}  // namespace merkfix
