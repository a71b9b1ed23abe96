// The scheduling of the branch phase: the complete subtrees of a window of
// branches are cut into many smaller pieces that advance side by side, one
// branch of each per hashing call, on every worker; the branches outside
// them are hashed afterwards in one serial pass.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/progress.h"
#include "tree/branches.h"

namespace merkfix {

// Writes the full records of branches [lo, hi) (the stripped record, then
// its hash) into outNodes. The complete subtrees inside the window
// are hashed on `workers`
// threads, cut into smaller pieces that advance side by side; the rest of
// the window is then hashed on the calling thread. Every index taken from a
// record is bounded before it is used, so records rewritten under the run
// give wrong hashes or a false return (the window then incomplete), never an
// access outside a mapping or two threads on one record. Fatal (through die)
// when a worker throws. The branches hashed are counted in progress when it
// is not null.
// Requires: every leaf under these branches is hashed, every branch below lo
// is hashed, outNodes holds 48 bytes per branch record of nodes16, and the
// records passed checkBranches (else the result is false or wrong hashes).
bool hashBranchWindow(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
                      int64_t hi, int workers, Progress* progress = nullptr);

// What hashBranches did: the counts for the summary, and whether it failed.
struct BranchHashing {
  BranchCounts counts;  // countSubtrees: the tree's nominal cut
  // A record read again in the phase contradicts the layout: the records
  // passed checkBranches, so the nodes file changed under the run. The
  // hashes are then incomplete and the counts meaningless.
  bool changed = false;
};

// Writes every branch's full record in one window (hashBranchWindow, the
// engine the branch phase runs) and returns countSubtrees. Refill hashes
// through hashTree, window by window; this whole-tree form survives for
// tests.
// Requires: every leaf hash in outLeaves is final, outNodes holds 48 bytes
// per branch record of nodes16, and the records passed checkBranches.
BranchHashing hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                           int64_t branchCount, int workers, Progress* progress = nullptr);

}  // namespace merkfix
