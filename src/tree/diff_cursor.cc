// DiffCursor: each record read once and checked before what it leads to is
// taken; DiffPages: the read-ahead that a cursor's reads ask for.
#include "tree/diff_cursor.h"

#include <algorithm>

#include "io/pages_ahead.h"
#include "tree/diff_leaf_run.h"
#include "tree/tree_check.h"

namespace merkfix {

namespace {
// Pages this close to the last one read are taken to be in the page cache
// already, or about to be read by a run in progress: no advice for them.
constexpr size_t kNearPages = 2;
// Read-ahead along runs of consecutive pages (a merge reads each file nearly
// in order): after kRunPages forward steps one page at a time, the next
// window is asked for, doubling from kFirstWindow up to kLastWindow.
constexpr size_t kRunPages = 3;
constexpr size_t kFirstWindow = size_t{64} << 10;
constexpr size_t kLastWindow = size_t{2} << 20;
}  // namespace

DiffPages::DiffPages(Bytes view)
    : view_(view), page_(pageSize()), window_(std::max(kFirstWindow, page_)) {}

bool DiffPages::mapResident(size_t begin, size_t end) {
  end = std::min(end, view_.size());
  if (begin >= end) return true;
  if (!pagesResident(view_, begin, end)) return false;
  mapPagesNow(view_, begin, end);
  const size_t from = begin / page_, to = (end + page_ - 1) / page_;
  if (mappedFrom_ >= mappedTo_) {
    mappedFrom_ = from;
    mappedTo_ = to;
  } else if (from <= mappedTo_ && to >= mappedFrom_) {
    mappedFrom_ = std::min(mappedFrom_, from);
    mappedTo_ = std::max(mappedTo_, to);
  }
  return true;
}

void DiffPages::unmapMapped() {
  if (mappedFrom_ >= mappedTo_) return;
  unmapPages(view_, mappedFrom_ * page_, mappedTo_ * page_);
  mappedFrom_ = mappedTo_ = 0;
}

void DiffPages::note(size_t at) {
  if (quiet_) return;
  const size_t page = at / page_;
  if (page >= mappedFrom_ && page < mappedTo_) {
    last_ = page;
    return;
  }
  if (page >= readyFrom_ && page < readyTo_) {
    last_ = page;
    return;
  }
  run_ = page == last_ + 1 ? run_ + 1 : page == last_ ? run_ : 0;
  last_ = page;
  if (run_ < kRunPages) {
    window_ = std::max(kFirstWindow, page_);
    return;
  }
  readSoon(view_, page * page_, page * page_ + window_);
  readyFrom_ = page;
  readyTo_ = page + window_ / page_;
  window_ = std::min(window_ * 2, std::max(kLastWindow, page_));
}

void DiffPages::soon(size_t begin, size_t end) {
  const size_t page = begin / page_;
  if (page >= mappedFrom_ && page < mappedTo_) return;
  if (page >= readyFrom_ && page < readyTo_) return;
  if (last_ != kNone && page + kNearPages >= last_ && page <= last_ + kNearPages) return;
  readSoon(view_, begin, std::min(end, begin + kLastWindow));
}

DiffCursor::DiffCursor(const DiffTree& t, int which, DiffResult* result)
    : t_(t),
      which_(which),
      result_(result),
      branchCount_(static_cast<int64_t>(t.nodes.size() / kFullSize)),
      leafCount_(static_cast<int64_t>(t.leaves.size() / kFullSize)),
      nodes_(t.nodes),
      leaves_(t.leaves),
      kvs_(t.kvs) {}

void DiffCursor::mapCovered() {
  if (stack_.empty()) return;
  const int64_t lo = stack_.back().lo, hi = stack_.front().hi;
  bool all =
      leaves_.mapResident(static_cast<size_t>(lo) * kFullSize, static_cast<size_t>(hi) * kFullSize);
  // The branches under the subtrees lie together in post-order (but for a
  // few ancestors between them): from the leftmost subtree's first branch
  // to the rightmost subtree's root.
  int64_t firstBranch = -1, lastBranch = -1;
  for (const DiffNode& n : stack_) {
    if (n.leaf) continue;
    const int64_t from = n.index - int64_t{n.leafCount} + 2;
    firstBranch = firstBranch < 0 ? from : std::min(firstBranch, from);
    lastBranch = std::max(lastBranch, n.index);
  }
  if (firstBranch >= 0 && firstBranch <= lastBranch) {
    all &= nodes_.mapResident(static_cast<size_t>(firstBranch) * kFullSize,
                              static_cast<size_t>(lastBranch + 1) * kFullSize);
  }
  // The kv entries, when the leaves' entries lie in their order and close
  // together (as where the store writes them): between the first leaf's
  // entry and the last's, at most a few times their share of the file.
  const uint64_t firstEntry = readLeaf(t_.leaves, lo, kFullSize).entryOffset;
  const Leaf last = readLeaf(t_.leaves, hi - 1, kFullSize);
  const uint64_t share = t_.kvs.size() / static_cast<uint64_t>(leafCount_) * (hi - lo);
  if (last.entryOffset >= firstEntry && last.entryOffset - firstEntry <= 4 * share + (1 << 20)) {
    all &= kvs_.mapResident(firstEntry, last.entryOffset + 8 + uint64_t{last.keyLength});
  } else {
    all = false;
  }
  // Everything below is in memory and mapped: nothing to ask of the disk.
  askNothing_ = all;
  for (DiffPages* p : {&nodes_, &leaves_, &kvs_}) p->quiet(all);
}

void DiffCursor::unmapCovered() {
  nodes_.unmapMapped();
  leaves_.unmapMapped();
  kvs_.unmapMapped();
  askNothing_ = false;
  for (DiffPages* p : {&nodes_, &leaves_, &kvs_}) p->quiet(false);
}

bool DiffCursor::cover(int64_t lo, int64_t hi) {
  if (lo >= hi || leafCount_ == 0) return true;
  // Depth first, right before left, so that the stack gets the rightmost
  // subtree first and the leftmost last, on top. Only the subtrees on the
  // paths to lo and hi are opened; what waits here is one sibling per level.
  std::vector<DiffNode> todo;
  todo.push_back(branchCount_ > 0 ? branchNode(branchCount_ - 1, 0, leafCount_) : leafNode(0));
  while (!todo.empty()) {
    const DiffNode n = todo.back();
    todo.pop_back();
    if (n.hi <= lo || n.lo >= hi) continue;
    if (lo <= n.lo && n.hi <= hi) {
      stack_.push_back(n);
      continue;
    }
    DiffNode left, right;
    if (!open(n, &left, &right)) return false;
    todo.push_back(left);
    todo.push_back(right);
  }
  return true;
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
  return true;
}

bool DiffCursor::expand() {
  const DiffNode n = stack_.back();
  stack_.pop_back();
  DiffNode left, right;
  if (!open(n, &left, &right)) return false;
  stack_.push_back(right);
  stack_.push_back(left);
  return true;
}

bool DiffCursor::visit() {
  DiffNode& n = stack_.back();
  if (n.visited) return true;
  n.visited = true;
  ++visits_;
  leaves_.note(static_cast<size_t>(n.index) * kFullSize);
  const Leaf leaf = readLeaf(t_.leaves, n.index, kFullSize);
  kvs_.note(leaf.entryOffset < t_.kvs.size() ? leaf.entryOffset : 0);
  Entry e;
  if (!readEntry(t_.kvs, leaf, &e)) return fail(DiffFault::Kind::kEntry, n.index);
  if (previous_ >= 0 && previous_ != n.index && !keyLess(previousKey_, e.key)) {
    return fail(DiffFault::Kind::kOrder, n.index, nullptr, previous_);
  }
  previous_ = n.index;
  previousKey_ = e.key;
  n.key = e.key;
  return true;
}

DiffLeafRun DiffCursor::leafRun() {
  const int64_t from = stack_.empty() ? 0 : stack_.back().lo;
  const int64_t to = stack_.empty() ? 0 : stack_.front().hi;
  BranchFaultAhead ahead;
  for (size_t i = stack_.size(); i-- > 0;) {
    const DiffNode& n = stack_[i];
    if (n.leaf) {
      // Counted when its node was made; the run reads it again.
      --result_->recordsRead;
    } else if (!checkBelow(n, &ahead)) {
      break;
    }
  }
  stack_.clear();
  return DiffLeafRun(t_, which_, result_, from, to, last(), ahead, &leaves_, &kvs_);
}

bool DiffCursor::checkBelow(const DiffNode& n, BranchFaultAhead* ahead) {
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
  // children, the left before the right. Only the checked branches' children
  // are taken, so the walk stays below n.
  std::vector<DiffNode> todo{n};
  while (!todo.empty()) {
    const DiffNode x = todo.back();
    todo.pop_back();
    if (x.leaf) continue;
    if (const char* reason = check(x.index)) {
      *ahead = BranchFaultAhead{x.lo, x.index, reason};
      return false;
    }
    const Branch b = branchAt(x.index);
    const Range s = spanOf(b, x.index);
    const Children c = children(b, x.index);
    const auto node = [&](int64_t i, bool leaf, int64_t lo, int64_t hi) {
      return DiffNode{i, nullptr, leaf ? 1 : branchAt(i).leafCount, leaf, false, false, lo, hi, {}};
    };
    todo.push_back(node(c.right, c.rightIsLeaf, b.rightFirstLeaf, s.hi));
    todo.push_back(node(c.left, c.leftIsLeaf, s.lo, b.rightFirstLeaf));
  }
  // Every record in n's stretch of the file lies on the walk when each
  // branch on it holds, so the walk has met the fault.
  *ahead = BranchFaultAhead{n.lo, faulty, what};
  return false;
}

bool DiffCursor::below(DiffBound bound) {
  if (bound.index < 0 || previous_ < 0 || previous_ == bound.index) return true;
  if (keyLess(previousKey_, bound.key)) return true;
  return fail(DiffFault::Kind::kOrder, bound.index, nullptr, previous_);
}

void DiffCursor::askAhead() {
  if (askNothing_) return;
  for (size_t i = stack_.size(); i-- > 0;) {
    DiffNode& n = stack_[i];
    if (n.asked) break;  // everything below was asked about before it
    n.asked = true;
    if (n.leaf) {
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
  return DiffNode{a, hashAt(t_.nodes, a), b.leafCount, false, false, false, lo, hi, {}};
}

DiffNode DiffCursor::leafNode(int64_t i) {
  leaves_.note(static_cast<size_t>(i) * kFullSize);
  ++result_->recordsRead;
  return DiffNode{i, hashAt(t_.leaves, i), 1, true, false, false, i, i + 1, {}};
}

bool DiffCursor::fail(DiffFault::Kind kind, int64_t record, const char* what, int64_t previous) {
  result_->fault = DiffFault{kind, which_, record, what, previous};
  return false;
}

}  // namespace merkfix
