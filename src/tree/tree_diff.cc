// diffTrees: two cursors, one per tree, each a stack of the subtrees still to
// compare in left-to-right order, merged by stored hash and then by key.
#include "tree/tree_diff.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/pages_ahead.h"
#include "tree/records.h"
#include "tree/tree_check.h"

namespace merkfix {

namespace {

constexpr size_t kPage = 4096;
// Pages this close to the last one read are taken to be in the page cache
// already, or about to be read by a run in progress: no advice for them.
constexpr size_t kNearPages = 2;
// Read-ahead along runs of consecutive pages (a merge reads each file nearly
// in order): after kRunPages forward steps one page at a time, the next
// window is asked for, doubling from kFirstWindow up to kLastWindow.
constexpr size_t kRunPages = 3;
constexpr size_t kFirstWindow = size_t{64} << 10;
constexpr size_t kLastWindow = size_t{2} << 20;
// The sink's idle call comes every this many steps.
constexpr int kIdleSteps = 4096;

// The read pattern of one file, and the advice it takes. The mappings are
// advised for random access (the kernel reads no more than a faulting page),
// so every read-ahead is asked for here: the pages of records the descent
// will need (soon), and windows along runs of consecutive pages (note).
class Pages {
 public:
  explicit Pages(Bytes view) : view_(view) { adviseRandom(view_); }

  // A read at offset `at` is about to be made.
  void note(size_t at) {
    const size_t page = at / kPage;
    if (page >= readyFrom_ && page < readyTo_) {
      last_ = page;
      return;
    }
    run_ = page == last_ + 1 ? run_ + 1 : page == last_ ? run_ : 0;
    last_ = page;
    if (run_ < kRunPages) {
      window_ = kFirstWindow;
      return;
    }
    readSoon(view_, page * kPage, page * kPage + window_);
    readyFrom_ = page;
    readyTo_ = page + window_ / kPage;
    window_ = std::min(window_ * 2, kLastWindow);
  }

  // Bytes [begin, end) will be read soon: asks for them now unless they lie
  // near the reads of late. Advice only; nothing is read here.
  void soon(size_t begin, size_t end) {
    const size_t page = begin / kPage;
    if (page >= readyFrom_ && page < readyTo_) return;
    if (last_ != kNone && page + kNearPages >= last_ && page <= last_ + kNearPages) return;
    readSoon(view_, begin, std::min(end, begin + kLastWindow));
  }

 private:
  static constexpr size_t kNone = ~size_t{0} / 2;
  Bytes view_;
  size_t last_ = kNone;
  size_t run_ = 0;
  size_t readyFrom_ = 0, readyTo_ = 0;
  size_t window_ = kFirstWindow;
};

// A subtree still to compare: a branch or a leaf whose record has been read.
struct Node {
  int64_t index;
  const uint8_t* hash;  // the stored hash, in the record's mapping
  uint32_t leafCount;   // as the record states it (1 for a leaf); checked when expanded
  bool leaf;
  bool asked = false;    // what it leads to has been asked of the disk
  bool visited = false;  // a leaf whose entry and key have been checked
  Bytes key;             // a visited leaf's key
};

// One tree's cursor: the subtrees still to compare, leftmost on top.
class Cursor {
 public:
  Cursor(const DiffTree& t, int which, DiffResult* result)
      : t_(t),
        which_(which),
        result_(result),
        branchCount_(static_cast<int64_t>(t.nodes.size() / kFullSize)),
        leafCount_(static_cast<int64_t>(t.leaves.size() / kFullSize)),
        nodes_(t.nodes),
        leaves_(t.leaves),
        kvs_(t.kvs) {
    if (branchCount_ > 0) {
      pushBranch(branchCount_ - 1);
    } else if (leafCount_ > 0) {
      pushLeaf(0);
    }
  }

  bool empty() const { return stack_.empty(); }
  Node& top() { return stack_.back(); }
  void pop() { stack_.pop_back(); }

  // Replaces the branch on top by its two children, once its record has
  // passed checkBranch. Returns false, with the fault set, when it has not.
  bool expand() {
    const int64_t a = stack_.back().index;
    stack_.pop_back();
    const auto branchAt = [&](int64_t i) {
      nodes_.note(static_cast<size_t>(i) * kFullSize);
      return readBranch(t_.nodes, i, kFullSize);
    };
    // Read once: the record checked is the record whose children are taken.
    const Branch b = branchAt(a);
    if (const char* what = checkBranchWith(branchAt, b, a, branchCount_, leafCount_)) {
      return fail(DiffFault::Kind::kBranch, a, what);
    }
    const Children c = children(b, a);
    if (c.rightIsLeaf) {
      pushLeaf(c.right);
    } else {
      pushBranch(c.right);
    }
    if (c.leftIsLeaf) {
      pushLeaf(c.left);
    } else {
      pushBranch(c.left);
    }
    return true;
  }

  // Checks the leaf on top, once: its kv entry lies inside kvs and its key
  // is greater than the key of the leaf visited before it. Returns false,
  // with the fault set, when either does not hold.
  bool visit() {
    Node& n = stack_.back();
    if (n.visited) return true;
    n.visited = true;
    leaves_.note(static_cast<size_t>(n.index) * kFullSize);
    const Leaf leaf = readLeaf(t_.leaves, n.index, kFullSize);
    kvs_.note(leaf.entryOffset < t_.kvs.size() ? leaf.entryOffset : 0);
    Entry e;
    if (!readEntry(t_.kvs, leaf, &e)) return fail(DiffFault::Kind::kEntry, n.index);
    if (previous_ >= 0 && !keyLess(previousKey_, e.key)) {
      return fail(DiffFault::Kind::kOrder, n.index, nullptr, previous_);
    }
    previous_ = n.index;
    previousKey_ = e.key;
    n.key = e.key;
    return true;
  }

  // Asks the disk for what the subtrees not yet asked about lead to: a
  // branch's two children, a leaf's kv entry. The cursor's own new top
  // comes first, then those further down, which the comparison reaches later.
  void askAhead() {
    for (size_t i = stack_.size(); i-- > 0;) {
      Node& n = stack_[i];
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

 private:
  static bool keyLess(Bytes a, Bytes b) {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }

  void askRecord(int64_t i, bool leaf) {
    const int64_t count = leaf ? leafCount_ : branchCount_;
    if (i < 0 || i >= count) return;
    (leaf ? leaves_ : nodes_)
        .soon(static_cast<size_t>(i) * kFullSize, static_cast<size_t>(i + 1) * kFullSize);
  }

  void pushBranch(int64_t a) {
    nodes_.note(static_cast<size_t>(a) * kFullSize);
    const Branch b = readBranch(t_.nodes, a, kFullSize);
    stack_.push_back(Node{a, hashAt(t_.nodes, a), b.leafCount, false, false, false, {}});
    ++result_->recordsRead;
  }

  void pushLeaf(int64_t i) {
    leaves_.note(static_cast<size_t>(i) * kFullSize);
    stack_.push_back(Node{i, hashAt(t_.leaves, i), 1, true, false, false, {}});
    ++result_->recordsRead;
  }

  bool fail(DiffFault::Kind kind, int64_t record, const char* what = nullptr,
            int64_t previous = -1) {
    result_->fault = DiffFault{kind, which_, record, what, previous};
    return false;
  }

  const DiffTree& t_;
  const int which_;
  DiffResult* result_;
  const int64_t branchCount_, leafCount_;
  Pages nodes_, leaves_, kvs_;
  std::vector<Node> stack_;  // no deeper than the tree is high
  int64_t previous_ = -1;    // the leaf visited last, and its key
  Bytes previousKey_;
};

}  // namespace

DiffResult diffTrees(const DiffTree& first, const DiffTree& second, const DiffSink& sink) {
  DiffResult r;
  Cursor a(first, 0, &r), b(second, 1, &r);
  // Each step takes one subtree off the front of a cursor or splits one:
  // what lies left of both fronts has been compared, and every key there is
  // smaller than every key still on either stack.
  for (int step = 1;; ++step) {
    if (step % kIdleSteps == 0 && sink.idle) sink.idle();
    // Both cursors' next records are asked for before either is read, so
    // that the disk works on them together.
    a.askAhead();
    b.askAhead();
    if (a.empty() && b.empty()) break;
    if (b.empty() || a.empty()) {
      Cursor& c = a.empty() ? b : a;
      if (!c.top().leaf) {
        if (!c.expand()) break;
        continue;
      }
      if (!c.visit()) break;
      if (&c == &a) {
        ++r.onlyFirst;
        sink.line(DiffKind::kOnlyFirst, c.top().key);
      } else {
        ++r.onlySecond;
        sink.line(DiffKind::kOnlySecond, c.top().key);
      }
      c.pop();
      continue;
    }
    Node& x = a.top();
    Node& y = b.top();
    if (std::memcmp(x.hash, y.hash, kDigestSize) == 0) {
      // The same leaves on both sides. Leaves read are still checked.
      if (x.leaf && !a.visit()) break;
      if (y.leaf && !b.visit()) break;
      a.pop();
      b.pop();
      continue;
    }
    if (x.leaf && y.leaf) {
      if (!a.visit() || !b.visit()) break;
      const Bytes kx = x.key, ky = y.key;
      const size_t n = std::min(kx.size(), ky.size());
      int c = n == 0 ? 0 : std::memcmp(kx.data(), ky.data(), n);
      if (c == 0) c = kx.size() < ky.size() ? -1 : kx.size() > ky.size() ? 1 : 0;
      if (c < 0) {
        ++r.onlyFirst;
        sink.line(DiffKind::kOnlyFirst, kx);
        a.pop();
      } else if (c > 0) {
        ++r.onlySecond;
        sink.line(DiffKind::kOnlySecond, ky);
        b.pop();
      } else {
        ++r.changed;
        sink.line(DiffKind::kChanged, kx);
        a.pop();
        b.pop();
      }
      continue;
    }
    // Split the larger subtree (both when they are alike in size: trees of
    // the same shape then descend side by side and meet their equal
    // subtrees pair by pair).
    const uint32_t nx = x.leaf ? 1 : x.leafCount, ny = y.leaf ? 1 : y.leafCount;
    const bool splitX = !x.leaf && (y.leaf || nx >= ny), splitY = !y.leaf && (x.leaf || ny >= nx);
    if (splitX && !a.expand()) break;
    if (splitY && !b.expand()) break;
  }
  return r;
}

}  // namespace merkfix
