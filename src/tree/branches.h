// The branch phase: every branch's hash, after the leaf hashes below it are
// final, a window of branches at a time. collectSubtrees chooses the complete
// subtrees of the window that the workers hash; hashBranches hashes them on
// every worker, several at once on each, and then the branches outside them,
// the spine, in one ascending pass on the calling thread. A branch is hashed
// from its record and its two children's hashes (hashRange).
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress.h"
#include "io/mapped.h"

namespace merkfix {

// A subtree range: the first and last branch index of a complete subtree
// (hi is the subtree's root). Inclusive, as the system defines it, and so is
// hashRange's lo..hi; every other range of indices in the code is half-open,
// [lo, hi).
struct rng {
  int64_t lo;
  int64_t hi;
};

// Maps the pages of the full records of branches [lo, hi) of a mapped
// outNodes writable now, writing nothing. The branch phase then writes each
// record whole, the stripped record with its hash, into pages already there,
// while they are in memory (so each page still goes to the disk once).
// Advisory only: a page left unmapped is faulted in on first write.
void readyBranchPages(MutableBytes outNodes, int64_t lo, int64_t hi);

// The number of leading branches of the nodes file whose leaves all lie
// below leaf leafEnd: once those leaves are hashed, these branches can be.
int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd);

// Writes the full records of branches lo..hi of nodes16 (the stripped
// record, then the hash) into outNodes, in ascending order. Returns false, stopping
// there, at a branch a whose record names a branch child outside [floor, a)
// or a leaf child outside outLeaves: nothing is then read or written outside
// the mappings, nor any record below floor (which another thread may own).
// Requires: every child of a branch in [lo, hi] lies in [lo, hi] or already
// has its final hash; 0 <= floor <= lo <= hi < the branch count.
bool hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo, int64_t hi,
               int64_t floor);

// The subtrees the workers hash in the window of branches [lo, hi), into
// *subtrees, largest first: the complete subtrees inside the window, found
// from the top down, then cut, always splitting the largest, into smaller
// complete subtrees until none holds more than an even share of `workers`
// workers' lanes (subtrees of a random tree differ widely in size, and a
// thread for each whole one would leave the other processors idle while the
// largest is hashed alone). Every branch of the window outside them is left
// for the spine. Returns false when a record contradicts the layout: the
// subtrees would reach outside the window or overlap.
// Requires: 0 <= lo <= hi <= the branch count.
bool collectSubtrees(Bytes nodes16, int64_t lo, int64_t hi, int workers,
                     std::vector<rng>* subtrees);

// Writes the full records of branches [lo, hi) of nodes16 (the stripped
// record, then its hash) into outNodes: the subtrees that collectSubtrees
// chooses on `workers` threads, several of them advancing side by side on
// each, one branch of each per hashing call; then the spine on the calling
// thread. Every index taken from a record is bounded before it is used, so
// records rewritten under the run give wrong hashes or an error (the window
// then incomplete), never an access outside a mapping or two threads on one
// record. Returns changedMessage(nodes16.path) when a record contradicts the
// layout, or what a worker threw ("ветки: ..."). The
// branches hashed are counted in progress when it is not null.
// Requires: every leaf under these branches is hashed, every branch below lo
// is hashed, outNodes holds 48 bytes per branch record of nodes16, and the
// records passed checkBranches (else the result is an error or wrong hashes).
[[nodiscard]] Error hashBranches(const MappedInput& nodes16, MutableBytes outLeaves,
                                 MutableBytes outNodes, int64_t lo, int64_t hi, int workers,
                                 Progress* progress = nullptr);

}  // namespace merkfix
