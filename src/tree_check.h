// The check of every branch record against the post-order layout, made before
// any output exists, so that the hashing phases can trust the records.
#pragma once

#include <cstdint>

#include "bytes.h"

namespace merkfix {

// Checks branch a of nodes16 in a tree of leafCount leaves: its leaf span lies
// inside the leaves file, rightFirstLeaf splits it, and each branch child
// lies below a and covers exactly the part of the span that `children` gives
// it. The root (the last branch) must cover every leaf. Returns what is wrong,
// or null. Heights are taken as stored and not checked.
//
// When every branch passes, the branches under each branch c are exactly the
// indices c - leafCount(c) + 2 .. c, two children's ranges never overlap, and
// every index that `children` yields lies inside the record files: subtree
// ranges are disjoint and each branch is hashed by one thread only.
const char* checkBranch(Bytes nodes16, int64_t a, int64_t leafCount);

// Checks every branch, on up to `workers` threads. Returns the index of the
// first faulty branch and what is wrong with it, or -1.
struct BranchFault {
  int64_t branch = -1;
  const char* what = nullptr;
};
BranchFault checkBranches(Bytes nodes16, int64_t leafCount, int workers);

}  // namespace merkfix
