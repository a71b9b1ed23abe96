// The branch phase's own operations: copying the branch records, hashing a
// range of branches, and the tree's nominal cut into subtrees with its counts.
#include "tree/branches.h"

#include <cstring>
#include <utility>

#include "hash/sha256.h"
#include "io/pages_ahead.h"
#include "tree/preimage.h"
#include "tree/records.h"

namespace merkfix {

void readyBranchPages(MutableBytes outNodes, int64_t lo, int64_t hi) {
  if (lo >= hi) return;
  PagesAhead(outNodes, static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kWrite)
      .reach(static_cast<size_t>(hi) * kFullSize);
}

bool hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo, int64_t hi,
               int64_t floor) {
  // Children precede parents in the nodes file, so one ascending pass hashes
  // a whole subtree. A branch preimage is at most 78 bytes, so one fixed
  // buffer serves every branch.
  uint8_t preimage[kBranchPreimageMax];
  for (int64_t a = lo; a <= hi; ++a) {
    const Branch b = readBranch(nodes16, a);
    ChildSlots slots;
    if (!childSlots(b, a, floor, outLeaves, outNodes, &slots)) return false;
    const size_t len = putBranchPreimage(preimage, b, slots.left, slots.right);
    std::memcpy(outNodes.data() + static_cast<size_t>(a) * kFullSize,
                nodes16.data() + static_cast<size_t>(a) * kStrippedSize, kStrippedSize);
    sha256(preimage, len, hashAt(outNodes, a));
  }
  return true;
}

std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target) {
  std::vector<int64_t> frontier = {branchCount - 1};
  while (static_cast<int64_t>(frontier.size()) < target) {
    std::vector<int64_t> next;
    bool grew = false;
    for (int64_t e : frontier) {
      const Children c = children(readBranch(nodes16, e), e);
      if (c.leftIsLeaf && c.rightIsLeaf) {
        next.push_back(e);
        continue;
      }
      // Branch children lie below their parent: every entry stays inside
      // the nodes file (see childSlots).
      if (!c.leftIsLeaf && c.left >= e) return {};
      if (!c.rightIsLeaf && e == 0) return {};
      if (!c.leftIsLeaf) next.push_back(c.left);
      if (!c.rightIsLeaf) next.push_back(e - 1);
      grew = true;
    }
    if (!grew) break;
    frontier = std::move(next);
  }
  return frontier;
}

rng subtreeOf(Bytes nodes16, int64_t c) {
  return rng{c - int64_t{readBranch(nodes16, c).leafCount} + 2, c};
}

int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd) {
  // The last leaf under branch a, a + pendingTrees + 1, never decreases with
  // a in the post-order layout: the branches whose leaves all lie below
  // leafEnd are a prefix of the nodes file.
  int64_t lo = 0, hi = branchCount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + readBranch(nodes16, mid).pendingTrees + 1 < leafEnd) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<BranchCounts> countSubtrees(Bytes nodes16, int64_t branchCount, int workers) {
  if (branchCount == 0) return BranchCounts{};
  BranchCounts counts{0, branchCount};
  const std::vector<int64_t> roots =
      collectSubtrees(nodes16, branchCount, kSubtreesPerWorker * workers);
  if (roots.empty()) return std::nullopt;
  for (int64_t c : roots) {
    ++counts.subtrees;
    const rng r = subtreeOf(nodes16, c);
    counts.spine -= r.hi - r.lo + 1;
  }
  return counts;
}

}  // namespace merkfix
