// The counts that refill's summary reports of the branch phase: the tree's
// nominal cut for a number of workers into disjoint complete subtrees and the
// spine above them, a description of the tree's shape, not of how the phase
// scheduled its branches (collectSubtrees cuts each window much finer).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace merkfix {

struct BranchCounts {
  int64_t subtrees = 0;  // the complete subtrees of the cut
  int64_t spine = 0;     // the branches above them
};

// How many subtrees per worker the nominal cut aims at.
constexpr int64_t kSubtreesPerWorker = 8;

// The roots of the nominal cut: starting from the tree's root, every
// frontier branch is replaced by its branch children (left before right)
// until the frontier holds at least `target` entries or no frontier branch
// has a branch child. At most 2 * target - 2 entries. Empty when a record
// names a branch child not below its parent.
// Requires: branchCount > 0.
std::vector<int64_t> nominalCut(Bytes nodes16, int64_t branchCount, int64_t target);

// The subtrees of nominalCut(kSubtreesPerWorker * workers) and the spine,
// the branches outside them. Nothing when a record contradicts the layout
// (the records passed checkBranches, so the nodes file changed under the run).
std::optional<BranchCounts> countSubtrees(Bytes nodes16, int64_t branchCount, int workers);

}  // namespace merkfix
