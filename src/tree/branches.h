// The branch phase: every branch's hash, after every leaf hash is final.
// The tree is cut into disjoint complete subtrees hashed in parallel; their
// ancestors, the spine, are hashed afterwards in one serial pass.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/progress.h"

namespace merkfix {

// A subtree range: the first and last branch index of a complete subtree
// (hi is the subtree's root).
struct rng {
  int64_t lo;
  int64_t hi;
};

// Writes the stripped records of branches [lo, hi) into the first 16 bytes of
// their full records in outNodes. The branch phase then writes the hashes
// beside them: both while the pages are in memory, so each page still goes
// to the disk once.
void copyBranchRecords(Bytes nodes16, MutableBytes outNodes, int64_t lo, int64_t hi);

// Writes the hashes of branches lo..hi of nodes16 into their full records in
// outNodes, in ascending order. Returns false, stopping
// there, at a branch a whose record names a branch child outside [floor, a)
// or a leaf child outside outLeaves: nothing is then read or written outside
// the mappings, nor any record below floor (which another thread may own).
// Requires: every child of a branch in [lo, hi] lies in [lo, hi] or already
// has its final hash; 0 <= floor <= lo <= hi < the branch count; the records
// of [lo, hi] are copied (copyBranchRecords).
bool hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo, int64_t hi,
               int64_t floor);

// The roots of disjoint complete subtrees: starting from the tree's root,
// every frontier branch is replaced by its branch children (left before
// right) until the frontier holds at least `target` entries or no frontier
// branch has a branch child. At most 2 * target - 2 entries. Empty when a
// record names a branch child not below its parent.
// Requires: branchCount > 0.
std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target);

struct BranchCounts {
  int64_t subtrees = 0;  // ranges hashed in parallel
  int64_t spine = 0;     // branches hashed in the serial pass
  // Set when a record read again in the phase contradicts the layout: the
  // records passed checkBranches, so the nodes file changed under the run.
  // The hashes are then incomplete and the counts meaningless.
  bool changed = false;
};

// The subtrees of collectSubtrees(8 * workers) and the spine, the branches
// outside them: the counts the summary reports; `changed` when the records
// contradict the layout.
BranchCounts countSubtrees(Bytes nodes16, int64_t branchCount, int workers);

// The number of leading branches of the nodes file whose leaves all lie
// below leaf leafEnd: once those leaves are hashed, these branches can be.
int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd);

// Writes the hashes of branches [lo, hi) into their full records, whose
// first 16 bytes are already copied. The complete subtrees inside the window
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

// Writes every branch's full record in one window and returns
// countSubtrees, `changed` also when the window came back incomplete.
// Requires: every leaf hash in outLeaves is final, outNodes holds 48 bytes
// per branch record of nodes16, and the records passed checkBranches.
BranchCounts hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          int64_t branchCount, int workers, Progress* progress = nullptr);

}  // namespace merkfix
