// The branch phase: every branch's hash, after every leaf hash is final.
// The tree is cut into disjoint complete subtrees hashed in parallel; their
// ancestors, the spine, are hashed afterwards in one serial pass.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "progress.h"

namespace merkfix {

// A subtree range: the first and last branch index of a complete subtree
// (hi is the subtree's root).
struct rng {
  int64_t lo;
  int64_t hi;
};

// Writes the full records of branches lo..hi of nodes16 to outNodes, in
// ascending order: the branch record, then its hash.
// Requires: every child of a branch in [lo, hi] lies in [lo, hi] or already
// has its final hash; the records passed checkBranches.
void hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
               int64_t hi);

// The roots of disjoint complete subtrees: starting from the tree's root,
// every frontier branch is replaced by its branch children (left before
// right) until the frontier holds at least `target` entries or no frontier
// branch has a branch child. At most 2 * target - 2 entries.
// Requires: branchCount > 0 and the records passed checkBranches.
std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target);

struct BranchCounts {
  int64_t subtrees = 0;  // ranges hashed in parallel
  int64_t spine = 0;     // branches hashed in the serial pass
};

// The subtrees of collectSubtrees(8 * workers) and the spine, the branches
// outside them: the counts the summary reports.
// Requires: the records passed checkBranches.
BranchCounts countSubtrees(Bytes nodes16, int64_t branchCount, int workers);

// The number of leading branches of the nodes file whose leaves all lie
// below leaf leafEnd: once those leaves are hashed, these branches can be.
int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd);

// Writes the full records of branches [lo, hi): the branch record and its
// hash. The complete subtrees inside the window are hashed on `workers`
// threads, cut into smaller pieces that advance side by side; the rest of
// the window is then hashed on the calling thread. The branches hashed are
// counted in progress when it is not null.
// Requires: every leaf under these branches is hashed, every branch below lo
// is hashed, outNodes holds 48 bytes per branch record of nodes16, and the
// records passed checkBranches.
void hashBranchWindow(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
                      int64_t hi, int workers, Progress* progress = nullptr);

// Writes every branch's full record in one window and returns
// countSubtrees.
// Requires: every leaf hash in outLeaves is final, outNodes holds 48 bytes
// per branch record of nodes16, and the records passed checkBranches.
BranchCounts hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          int64_t branchCount, int workers, Progress* progress = nullptr);

}  // namespace merkfix
