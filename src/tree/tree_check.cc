// checkBranch, checkEntries and their parallel passes over the record files.
#include "tree/tree_check.h"

#include <algorithm>
#include <vector>

#include "base/die.h"
#include "base/workers.h"
#include "io/pages_ahead.h"

namespace merkfix {

namespace {

// Records per step of a check: the pages of one step are readied together.
constexpr int64_t kStep = 16384;
// Read from the back, a block is taken in about this many steps at most:
// each step is read in file order, and the fewer the jumps back, the closer
// the disk comes to its speed.
constexpr int64_t kStepsFromBack = 64;

// A record found faulty and what was found wrong with it (null where the
// index says all).
struct Found {
  int64_t index = -1;
  const char* what = nullptr;
};

// Splits [0, count) into one contiguous block per worker and returns the
// fault with the smallest index that checkStep(lo, hi, next), run on each step
// [lo, hi) of every block in the order scan says, reports (each step reports
// its first, or index -1; from the back, [next, lo) is the step to come, whose
// pages it may ask for; from the front, next is lo); index -1 when none does,
// whatever the worker count. Fatal (through die) when a step throws.
template <class CheckStep>
Found firstFault(int64_t count, int workers, Scan scan, const CheckStep& checkStep) {
  workers = std::max(workers, 1);
  const int64_t block = (count + workers - 1) / workers;
  std::vector<Found> faults(workers);
  Workers threads;
  for (int w = 0; w < workers && block * w < count; ++w) {
    threads.start([&, w] {
      const int64_t lo = block * w, hi = std::min(count, block * (w + 1));
      if (scan == Scan::kFromFront) {
        for (int64_t stepLo = lo; stepLo < hi && faults[w].index < 0; stepLo += kStep) {
          faults[w] = checkStep(stepLo, std::min(hi, stepLo + kStep), stepLo);
        }
        return;
      }
      const int64_t step = std::max(kStep, (hi - lo) / kStepsFromBack);
      for (int64_t stepHi = hi; stepHi > lo; stepHi -= step) {
        const int64_t stepLo = std::max(lo, stepHi - step);
        const int64_t next = std::max(lo, stepLo - step);
        if (const Found f = checkStep(stepLo, stepHi, next); f.index >= 0) faults[w] = f;
      }
    });
  }
  threads.join();
  die(threads.failure("проверка"));
  for (const Found& f : faults) {
    if (f.index >= 0) return f;  // blocks are in ascending order
  }
  return {};
}

}  // namespace

const char* checkBranch(Bytes nodes, int64_t a, int64_t leafCount, size_t recordSize) {
  auto branchAt = [&](int64_t i) { return readBranch(nodes, i, recordSize); };
  return checkBranchWith(branchAt, branchAt(a), a, static_cast<int64_t>(nodes.size() / recordSize),
                         leafCount);
}

namespace {

// What the check reads of a child's record: its span's two fields.
struct ChildFields {
  int64_t pendingTrees, leafCount;
};
ChildFields childFields(const uint8_t* record) {
  return ChildFields{record[1], readU32(record + 8)};
}

// Checks branches [lo, hi) of a nodes file of recordSize-byte records and
// returns the first faulty one with its reason, or index -1. Each branch
// first passes a quick test that only a branch checkBranchWith accepts can
// pass: with every leaf index below 2^32, the modular arithmetic of
// `children` is plain arithmetic, and in the post-order layout a branch
// child's span is right exactly when its pendingTrees and leafCount are what
// its parent's span and split imply. A branch that fails the quick test is
// checked by checkBranchWith on the very fields the test read (so the reason
// is the one found, whatever the file holds by then), and is faulty only if
// that says so.
//
// Neither child's record is read again: the right child's is the record
// before, kept from the last branch, and the left child is the last branch
// checked with the same pendingTrees (every branch of the right subtree
// between them has more), kept in a table by pendingTrees. Only where the
// table names another branch (the left child lies before lo, or the layout
// is wrong) is the left child's record read. Whether a child is a leaf
// differs from branch to branch without a pattern: no test jumps on it.
Found checkBranchRun(Bytes nodes, size_t recordSize, int64_t lo, int64_t hi, int64_t branchCount,
                     int64_t leafCount, PagesAhead& ahead) {
  // The pages are readied a stretch at a time, not for every record.
  constexpr int64_t kStretch = 256;
  // Past 2^32 leaves, indices wrap in `children`: every branch is checked
  // the long way.
  const bool quick = leafCount < (int64_t{1} << 32);
  const uint8_t* const records = nodes.data();
  struct Checked {
    int64_t index = -1;
    ChildFields fields{};
  };
  Checked last[256];  // by pendingTrees
  ChildFields before =
      lo > 0 ? childFields(records + static_cast<size_t>(lo - 1) * recordSize) : ChildFields{};
  for (int64_t stretchLo = lo; stretchLo < hi; stretchLo += kStretch) {
    const int64_t stretchHi = std::min(hi, stretchLo + kStretch);
    ahead.reach(static_cast<size_t>(stretchHi) * recordSize);
    for (int64_t a = stretchLo; a < stretchHi; ++a) {
      const Branch b = readBranch(nodes, a, recordSize);
      const int64_t pending = b.pendingTrees, count = b.leafCount, split = b.rightFirstLeaf;
      const int64_t spanLo = a + pending - count + 2, spanHi = a + pending + 2;
      const bool leftLeaf = split == spanLo + 1, rightLeaf = split == spanHi - 1;
      const int64_t leftAt = split - pending - 2, rightAt = a - 1;
      const ChildFields right = before;
      before = ChildFields{pending, count};
      Checked left = last[b.pendingTrees];
      last[b.pendingTrees] = Checked{a, before};
      if (!leftLeaf & (left.index != leftAt) & (leftAt >= 0) & (leftAt < a)) {
        left = Checked{leftAt, childFields(records + static_cast<size_t>(leftAt) * recordSize)};
      }
      const bool leftGood =
          leftLeaf | ((left.index == leftAt) & (left.fields.pendingTrees == pending) &
                      (left.fields.leafCount == split - spanLo));
      const bool rightGood = rightLeaf | ((a > 0) & (right.pendingTrees == pending + 1) &
                                          (right.leafCount == spanHi - split));
      const bool good = quick & (count >= 2) & (spanLo >= 0) & (spanHi <= leafCount) &
                        (a + 2 >= count) & (split > spanLo) & (split < spanHi) & leftGood &
                        rightGood &
                        ((a != branchCount - 1) | ((spanLo == 0) & (spanHi == leafCount)));
      if (good) continue;
      auto fieldsAt = [&](int64_t i) {
        const bool kept = i == left.index || i == rightAt;
        if (!kept) return readBranch(nodes, i, recordSize);
        const ChildFields f = i == left.index ? left.fields : right;
        return Branch{0, static_cast<uint32_t>(f.pendingTrees), 0,
                      static_cast<uint32_t>(f.leafCount), 0};
      };
      if (const char* what = checkBranchWith(fieldsAt, b, a, branchCount, leafCount)) {
        return {a, what};
      }
    }
  }
  return {};
}

}  // namespace

BranchFault checkBranches(Bytes nodes, int64_t leafCount, int workers, size_t recordSize,
                          Scan scan) {
  const int64_t branchCount = static_cast<int64_t>(nodes.size() / recordSize);
  auto checkStep = [&](int64_t lo, int64_t hi, int64_t next) -> Found {
    // The first pass over the nodes file: its pages are mapped here; from
    // the back, those of the step to come are asked for meanwhile, and a
    // step's pages leave the page tables once checked.
    readSoon(nodes, static_cast<size_t>(next) * recordSize, static_cast<size_t>(lo) * recordSize);
    PagesAhead ahead(nodes, static_cast<size_t>(lo) * recordSize, PagesAhead::Use::kRead);
    const Found f = checkBranchRun(nodes, recordSize, lo, hi, branchCount, leafCount, ahead);
    if (f.index < 0 && scan == Scan::kFromBack) {
      unmapPages(nodes, static_cast<size_t>(lo) * recordSize, static_cast<size_t>(hi) * recordSize);
    }
    return f;
  };
  const Found first = firstFault(branchCount, workers, scan, checkStep);
  return BranchFault{first.index, first.what};
}

int64_t checkEntries(Bytes leaves, Bytes kvs, int workers, size_t recordSize, Scan scan) {
  const int64_t leafCount = static_cast<int64_t>(leaves.size() / recordSize);
  auto entryAt = [&](int64_t i) {
    return std::min<uint64_t>(readLeaf(leaves, i, recordSize).entryOffset, kvs.size());
  };
  auto checkStep = [&](int64_t lo, int64_t hi, int64_t next) -> Found {
    // The first pass over the leaves and kvs files: their pages are mapped
    // here, a batch at a time, and are still mapped when the leaf phase comes.
    // From the back (files larger than memory), the step to come is asked for
    // meanwhile: its leaf records, and its kv entries where they lie in leaf
    // order, as in any file the store writes; and a step's pages leave the
    // page tables once checked (they stay in the page cache).
    readSoon(leaves, static_cast<size_t>(next) * recordSize, static_cast<size_t>(lo) * recordSize);
    if (next < lo && entryAt(next) < entryAt(lo)) readSoon(kvs, entryAt(next), entryAt(lo));
    PagesAhead leavesAhead(leaves, static_cast<size_t>(lo) * recordSize, PagesAhead::Use::kRead);
    PagesAhead kvsAhead(kvs, entryAt(lo), PagesAhead::Use::kRead);
    Entry entry;
    for (int64_t i = lo; i < hi; ++i) {
      leavesAhead.reach(static_cast<size_t>(i + 1) * recordSize);
      const Leaf leaf = readLeaf(leaves, i, recordSize);
      // The value length is the only byte of the entry read here: the pages
      // up to it are readied, the value's own are left to the leaf phase.
      const uint64_t lengthAt = leaf.entryOffset + 4 + uint64_t{leaf.keyLength};
      if (leaf.entryOffset <= kvs.size() && lengthAt <= kvs.size()) {
        kvsAhead.follow(leaf.entryOffset, lengthAt);
      }
      if (!readEntry(kvs, leaf, &entry)) return {i};
    }
    if (scan == Scan::kFromBack) {
      unmapPages(leaves, static_cast<size_t>(lo) * recordSize,
                 static_cast<size_t>(hi) * recordSize);
      unmapPages(kvs, entryAt(lo), entryAt(hi - 1));
    }
    return {};
  };
  return firstFault(leafCount, workers, scan, checkStep).index;
}

}  // namespace merkfix
