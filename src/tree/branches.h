// The branch phase's own operations: every branch's hash, after every leaf
// hash is final. A branch is hashed from its record and its two children's
// hashes (hashRange); the tree's nominal cut into disjoint complete subtrees
// and the spine above them (collectSubtrees, countSubtrees) gives the counts
// the summary reports. How the phase is scheduled on the workers lives in
// branch_lockstep.h: the cut is not the schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "tree/records.h"

namespace merkfix {

// A subtree range: the first and last branch index of a complete subtree
// (hi is the subtree's root). Inclusive, as the system defines it, and so is
// hashRange's lo..hi; every other range of indices in the code is half-open,
// [lo, hi).
struct rng {
  int64_t lo;
  int64_t hi;
};

// The branches of the complete subtree rooted at branch c, as its record
// states them: c - leafCount(c) + 2 .. c.
// Requires: c < the branch count.
rng subtreeOf(Bytes nodes16, int64_t c);

// Maps the pages of the full records of branches [lo, hi) of a mapped
// outNodes writable now, writing nothing. The branch phase then writes each
// record whole, the stripped record with its hash, into pages already there,
// while they are in memory (so each page still goes to the disk once).
// Advisory only: a page left unmapped is faulted in on first write.
void readyBranchPages(MutableBytes outNodes, int64_t lo, int64_t hi);

// Where branch a's children hash slots are, once its record b (read once, by
// the caller) is known to name a branch child inside [floor, a) and leaf
// children inside outLeaves. Every record passed checkBranches before the
// run, so a record that fails here was rewritten under the run: returns
// false then, and the phase stops rather than read or write outside a
// mapping, or read a slot that another thread is writing. Either way both
// slots may be read: a child out of place is given branch a's own slot, so
// that a caller with several branches in hand can stop after all of them.
// Inline and without a jump on which child is a leaf, which differs from
// branch to branch without a pattern: with putBranchPreimage inline too, the
// branch phase's lanes took 10% less time than with the jumps and the calls.
struct ChildSlots {
  const uint8_t* left;
  const uint8_t* right;
};
inline bool childSlots(const Branch& b, int64_t a, int64_t floor, MutableBytes outLeaves,
                       MutableBytes outNodes, ChildSlots* out) {
  const int64_t leafCount = static_cast<int64_t>(outLeaves.size() / kFullSize);
  const Children c = children(b, a);
  // Leaf indices come from 32-bit fields: never negative.
  const bool leftOk =
      (c.leftIsLeaf & (c.left < leafCount)) | (!c.leftIsLeaf & (c.left >= floor) & (c.left < a));
  const bool rightOk =
      (c.rightIsLeaf & (c.right < leafCount)) | (!c.rightIsLeaf & (c.right >= floor));
  const uint8_t* const own = hashAt(outNodes, a);
  const uint8_t* const left = (c.leftIsLeaf ? outLeaves.data() : outNodes.data()) +
                              static_cast<size_t>(leftOk ? c.left : 0) * kFullSize + kStrippedSize;
  const uint8_t* const right = (c.rightIsLeaf ? outLeaves.data() : outNodes.data()) +
                               static_cast<size_t>(rightOk ? c.right : 0) * kFullSize +
                               kStrippedSize;
  out->left = leftOk ? left : own;
  out->right = rightOk ? right : own;
  return leftOk & rightOk;
}

// Writes the full records of branches lo..hi of nodes16 (the stripped
// record, then the hash) into outNodes, in ascending order. Returns false, stopping
// there, at a branch a whose record names a branch child outside [floor, a)
// or a leaf child outside outLeaves: nothing is then read or written outside
// the mappings, nor any record below floor (which another thread may own).
// Requires: every child of a branch in [lo, hi] lies in [lo, hi] or already
// has its final hash; 0 <= floor <= lo <= hi < the branch count.
bool hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo, int64_t hi,
               int64_t floor);

// The tree's nominal cut: the roots of disjoint complete subtrees, starting from the tree's root,
// every frontier branch is replaced by its branch children (left before
// right) until the frontier holds at least `target` entries or no frontier
// branch has a branch child. At most 2 * target - 2 entries. Empty when a
// record names a branch child not below its parent.
// Not the schedule the phase runs (hashBranchWindow cuts each window's
// subtrees much finer): it survives for the summary's counts (countSubtrees)
// and for tests.
// Requires: branchCount > 0.
std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target);

// The counts the summary reports: the tree's nominal cut for a number of
// workers, a description of the tree's shape, not of how its branches were
// scheduled.
struct BranchCounts {
  int64_t subtrees = 0;  // the complete subtrees of the cut
  int64_t spine = 0;     // the branches above them
};

// How many subtrees per worker the branch phase's nominal cut aims at: enough
// that the subtrees' unequal sizes even out over the workers.
constexpr int64_t kSubtreesPerWorker = 8;

// The subtrees of collectSubtrees(kSubtreesPerWorker * workers) and the
// spine, the branches outside them. Nothing when a record contradicts the
// layout (the records passed checkBranches, so the nodes file changed under
// the run). Computed for the summary only: the phase itself runs
// hashBranchWindow.
std::optional<BranchCounts> countSubtrees(Bytes nodes16, int64_t branchCount, int workers);

// The number of leading branches of the nodes file whose leaves all lie
// below leaf leafEnd: once those leaves are hashed, these branches can be.
int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd);

}  // namespace merkfix
