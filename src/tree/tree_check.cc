// checkBranches and the parallel pass over a record file.
#include "tree/tree_check.h"

#include <algorithm>
#include <vector>

#include "base/workers.h"
#include "io/pages_ahead.h"

namespace merkfix {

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
  // The pages are asked for a stretch at a time, not for every record.
  constexpr int64_t kStretch = pages::kCheckAskRecords;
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
      const int64_t spanLo = firstLeafUnder(a, pending, count);
      const int64_t spanHi = lastLeafUnder(a, pending) + 1;
      const bool leftLeaf = split == spanLo + 1, rightLeaf = split == spanHi - 1;
      const int64_t leftAt = leftBranchOf(pending, split), rightAt = a - 1;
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
      const bool good = (count >= 2) & (spanLo >= 0) & (spanHi <= leafCount) &
                        (firstBranchUnder(a, count) >= 0) & (split > spanLo) & (split < spanHi) &
                        leftGood & rightGood &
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

BranchCheck checkBranches(Bytes nodes, int64_t leafCount, int workers, size_t recordSize) {
  const int64_t branchCount = static_cast<int64_t>(nodes.size() / recordSize);
  auto checkStep = [&](int64_t lo, int64_t hi) -> Found {
    // The first pass over the nodes file: its pages are mapped here.
    PagesAhead ahead(nodes, static_cast<size_t>(lo) * recordSize, PagesAhead::Use::kRead);
    return checkBranchRun(nodes, recordSize, lo, hi, branchCount, leafCount, ahead);
  };
  BranchCheck check;
  const Found first = firstFault(branchCount, workers, checkStep, &check.failure);
  check.first = BranchFault{first.index, first.what};
  return check;
}

}  // namespace merkfix
