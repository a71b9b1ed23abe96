// The nominal cut and its counts.
#include "app/branch_counts.h"

#include <utility>

#include "tree/records.h"

namespace merkfix {

std::vector<int64_t> nominalCut(Bytes nodes16, int64_t branchCount, int64_t target) {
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
      // the nodes file.
      if (!c.leftIsLeaf && c.left >= e) return {};
      // A right branch child sits at e - 1, which would be -1 for entry 0.
      if (!c.rightIsLeaf && e == 0) return {};
      if (!c.leftIsLeaf) next.push_back(c.left);
      if (!c.rightIsLeaf) next.push_back(e - 1);
      grew = true;
    }
    // Every entry was kept, so further rounds would repeat the same frontier forever.
    if (!grew) break;
    frontier = std::move(next);
  }
  return frontier;
}

std::optional<BranchCounts> countSubtrees(Bytes nodes16, int64_t branchCount, int workers) {
  // With no branches, nominalCut would start from entry -1.
  if (branchCount == 0) return BranchCounts{};
  BranchCounts counts{0, branchCount};
  const std::vector<int64_t> roots = nominalCut(nodes16, branchCount, kSubtreesPerWorker * workers);
  // A sound cut holds at least the root, so empty can only mean a bad record.
  if (roots.empty()) return std::nullopt;
  for (int64_t c : roots) {
    ++counts.subtrees;
    // The subtree of c fills the entries from firstBranchUnder up to c. With 7 branches and roots
    // 2 and 5 covering 0-2 and 3-5, the spine is 7 - 3 - 3 = 1.
    counts.spine -= c - firstBranchUnder(readBranch(nodes16, c), c) + 1;
  }
  return counts;
}

}  // namespace merkfix
