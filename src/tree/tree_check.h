// The checks of the record files made before any output is opened: every
// branch record against the post-order layout, so that the hashing phases
// can trust the layout, and every leaf's kv entry against the end of the kvs
// file, so that a malformed tree never changes an existing output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "tree/records.h"

namespace merkfix {

// Checks branch a of a nodes file of recordSize-byte records (stripped or
// full) in a tree of leafCount leaves: its leaf span lies inside the leaves
// file, rightFirstLeaf splits it, and each branch child lies below a and
// covers exactly the part of the span that `children` gives it. The root (the
// last branch) must cover every leaf. Returns what is wrong, or null. Heights
// are taken as stored and not checked.
//
// When every branch passes, the branches under each branch c are exactly the
// indices c - leafCount(c) + 2 .. c, two children's ranges never overlap, and
// every index that `children` yields lies inside the record files: subtree
// ranges are disjoint and each branch is hashed by one thread only.
const char* checkBranch(Bytes nodes, int64_t a, int64_t leafCount,
                        size_t recordSize = kStrippedSize);

// checkBranch on the record b of branch a, as the caller read it, in a nodes
// file of branchCount branches whose other records are read through
// branchAt(i), which returns branch i (0 <= i < branchCount): for a reader
// that holds some records in a buffer of its own and the rest in a mapping.
// The caller reads b once and uses that same b afterwards: a file rewritten
// under the run then changes what is found, never which records are read.
template <class BranchAt>
const char* checkBranchWith(const BranchAt& branchAt, const Branch& b, int64_t a,
                            int64_t branchCount, int64_t leafCount) {
  if (b.leafCount < 2) return "меньше двух листьев";
  const Range s = spanOf(b, a);
  if (s.lo < 0 || s.hi > leafCount) return "листья вне файла листьев";
  if (a - int64_t{b.leafCount} + 2 < 0) return "поддерево вне файла веток";
  if (a == branchCount - 1 && (s.lo != 0 || s.hi != leafCount)) {
    return "корень покрывает не все листья";
  }
  if (b.rightFirstLeaf <= s.lo || b.rightFirstLeaf >= s.hi) {
    return "rightFirstLeaf вне поддерева";
  }
  const Children c = children(b, a);
  if (!c.leftIsLeaf) {
    if (c.left < 0 || c.left >= a) return "левый потомок вне поддерева";
    const Range l = spanOf(branchAt(c.left), c.left);
    if (l.lo != s.lo || l.hi != b.rightFirstLeaf) return "левый потомок вне поддерева";
  }
  if (!c.rightIsLeaf) {
    if (c.right < 0) return "правый потомок вне поддерева";
    const Range r = spanOf(branchAt(c.right), c.right);
    if (r.lo != b.rightFirstLeaf || r.hi != s.hi) return "правый потомок вне поддерева";
  }
  return nullptr;
}

// The order in which the parallel checks read each worker's block of
// records. Either order reports the same fault. kFromBack reads each block
// from its end back to its start, a step at a time, asking the disk for the
// step to come while it checks this one: for files larger than memory, the
// pages read last are the last the page cache gives up, so the fronts that
// the hashing phases read first are still there when they come; each step
// checked leaves the page tables (see unmapPages), so its views must be
// shared mappings of files. kFromFront reads in file order and keeps every
// page mapped, which costs less when the files stay in memory.
enum class Scan { kFromFront, kFromBack };

// Checks every branch, on up to `workers` threads. Returns the index of the
// first faulty branch and what was found wrong with it (the reason of that
// one check: a record rewritten since is never read again to word it), or
// -1. Fatal (through die) when a thread throws.
struct BranchFault {
  int64_t branch = -1;
  const char* what = nullptr;
};
BranchFault checkBranches(Bytes nodes, int64_t leafCount, int workers,
                          size_t recordSize = kStrippedSize, Scan scan = Scan::kFromFront);

// Checks, on up to `workers` threads, that the kv entry of every leaf of a
// leaves file of recordSize-byte records lies inside kvs, exactly as
// readEntry checks it. Returns the smallest index of a leaf whose entry
// reaches past the end of kvs, or -1. Fatal (through die) when a thread
// throws. refill leaves this check to its leaf workers (its outputs are
// temporary files until it succeeds, so a late refusal costs nothing): the
// tests hold the workers' answer to this one.
int64_t checkEntries(Bytes leaves, Bytes kvs, int workers, size_t recordSize = kStrippedSize,
                     Scan scan = Scan::kFromFront);

}  // namespace merkfix
