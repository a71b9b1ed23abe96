// The check of the record files made before any output is opened: every
// branch record against the post-order layout, so that the hashing phases
// can trust the layout. (The kv entries are checked by the leaf workers as
// they read them.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/workers.h"
#include "io/page_plan.h"
#include "tree/records.h"

namespace merkfix {

// Checks branch a of a nodes file in a tree of leafCount leaves: its leaf span lies inside the
// leaves file, rightFirstLeaf splits it, and each branch child lies below a and covers exactly the
// part of the span that `children` gives it. The root (the last branch) must cover every leaf.
// Returns what is wrong, or null. Heights are taken as stored and not checked.
//
// When every branch passes, the branches under each branch c are exactly the
// indices c - leafCount(c) + 2 .. c, two children's ranges never overlap, and
// every index that `children` yields lies inside the record files: subtree
// ranges are disjoint and each branch is hashed by one thread only.
//
// The record b of branch a is as the caller read it, in a nodes file of
// branchCount branches whose other records are read through branchAt(i),
// which returns branch i (0 <= i < branchCount): for a reader that holds some
// records in a buffer of its own and the rest in a mapping.
// The caller reads b once and uses that same b afterwards: a file rewritten
// under the run then changes what is found, never which records are read.
//
// childRecords says whose records are read to check their spans: both
// children's, or for a descent into one child only that child's (the other's
// record is then neither read nor checked; the indices b gives both are).
enum ChildRecords : int { kNoChildRecord = 0, kLeftRecord = 1, kRightRecord = 2, kBothRecords = 3 };
template <class BranchAt>
const char* checkBranchWith(const BranchAt& branchAt, const Branch& b, int64_t a,
                            int64_t branchCount, int64_t leafCount,
                            int childRecords = kBothRecords) {
  if (b.leafCount < 2) return "меньше двух листьев";
  const Range s = spanOf(b, a);
  if (s.lo < 0 || s.hi > leafCount) return "листья вне файла листьев";
  if (firstBranchUnder(b, a) < 0) return "поддерево вне файла веток";
  if (a == branchCount - 1 && (s.lo != 0 || s.hi != leafCount)) {
    return "корень покрывает не все листья";
  }
  if (b.rightFirstLeaf <= s.lo || b.rightFirstLeaf >= s.hi) {
    return "rightFirstLeaf вне поддерева";
  }
  const Children c = children(b, a);
  if (!c.leftIsLeaf) {
    if (c.left < 0 || c.left >= a) return "левый потомок вне поддерева";
    if (childRecords & kLeftRecord) {
      const Range l = spanOf(branchAt(c.left), c.left);
      if (l.lo != s.lo || l.hi != b.rightFirstLeaf) return "левый потомок вне поддерева";
    }
  }
  if (!c.rightIsLeaf) {
    if (c.right < 0) return "правый потомок вне поддерева";
    if (childRecords & kRightRecord) {
      const Range r = spanOf(branchAt(c.right), c.right);
      if (r.lo != b.rightFirstLeaf || r.hi != s.hi) return "правый потомок вне поддерева";
    }
  }
  return nullptr;
}

// The steps of a check over a block are the run's plan's: io/page_plan.h.
using pages::kCheckStep;

// A record found faulty and what was found wrong with it (null where the
// index says all).
struct Found {
  int64_t index = -1;
  const char* what = nullptr;
};

// The parallel pass of a check over a record file: splits [0, count) into
// one contiguous block per worker, checks each block in file order a step
// [lo, hi) at a time with checkStep(lo, hi), which reports the step's first
// fault or index -1, and returns the fault with the smallest index; index -1
// when none does, whatever the worker count. What a step throws ends its
// worker and is put in *failure ("проверка: ..."), empty otherwise; the
// result is then partial.
template <class CheckStep>
Found firstFault(int64_t count, int workers, const CheckStep& checkStep, Error* failure) {
  workers = std::max(workers, 1);
  const int64_t block = (count + workers - 1) / workers;
  std::vector<Found> faults(workers);
  Workers threads;
  for (int w = 0; w < workers && block * w < count; ++w) {
    threads.start([&, w] {
      const int64_t lo = block * w, hi = std::min(count, block * (w + 1));
      for (int64_t stepLo = lo; stepLo < hi && faults[w].index < 0; stepLo += kCheckStep) {
        faults[w] = checkStep(stepLo, std::min(hi, stepLo + kCheckStep));
      }
    });
  }
  threads.join();
  *failure = threads.failure("проверка");
  for (const Found& f : faults) {
    if (f.index >= 0) return f;  // blocks are in ascending order
  }
  return {};
}

// A branch whose record contradicts the layout, and what was found wrong
// with it; branch -1 for none.
struct BranchFault {
  int64_t branch = -1;
  const char* what = nullptr;
};

// What checkBranches found.
struct BranchCheck {
  BranchFault first;  // the first faulty branch
  Error failure;  // a worker's failure ("проверка: ..."; the check is then incomplete), or empty
};

// Checks every branch, on up to `workers` threads. Returns the first faulty
// branch and what was found wrong with it (the reason of that one check: a
// record rewritten since is never read again to word it), or the failure of
// a thread.
// Requires: leafCount < 2^32 (countRecords refuses more), so that the
// layout's arithmetic on valid records never wraps.
BranchCheck checkBranches(Bytes nodes, int64_t leafCount, int workers,
                          size_t recordSize = kStrippedSize);

}  // namespace merkfix
