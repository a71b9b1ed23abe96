// checkBranch and its parallel pass over the nodes file.
#include "tree_check.h"

#include <vector>

#include "pages_ahead.h"
#include "records.h"
#include "workers.h"

namespace merkfix {

namespace {

// The leaves under branch a, as its own record states them.
struct Span {
  int64_t first, last;
};
// In post-order, branches 0 to a form pendingTrees + 1 finished trees, which together hold a +
// pendingTrees + 2 leaves. Branch 5 with pendingTrees 1 and leafCount 4 spans leaves 4 to 7.
Span spanOf(const Branch& b, int64_t a) {
  return Span{a + b.pendingTrees - int64_t{b.leafCount} + 2, a + b.pendingTrees + 1};
}

}  // namespace

const char* checkBranch(Bytes nodes16, int64_t a, int64_t leafCount) {
  const int64_t branchCount = static_cast<int64_t>(nodes16.size() / kStrippedSize);
  const Branch b = readBranch(nodes16, a);
  if (b.leafCount < 2) return "меньше двух листьев";
  const Span s = spanOf(b, a);
  if (s.first < 0 || s.last >= leafCount) return "листья вне файла листьев";
  // The lowest branch index of the subtree, as n leaves take n - 1 branches ending at a.
  // pendingTrees can keep the leaf span in range while this is negative.
  if (a - int64_t{b.leafCount} + 2 < 0) return "поддерево вне файла веток";
  if (a == branchCount - 1 && (s.first != 0 || s.last != leafCount - 1)) {
    return "корень покрывает не все листья";
  }
  // Each child needs a leaf, so the split may equal the last leaf but not the first.
  if (b.rightFirstLeaf <= s.first || b.rightFirstLeaf > s.last) {
    return "rightFirstLeaf вне поддерева";
  }
  const Children c = children(b, a);
  if (!c.leftIsLeaf) {
    // Bounded before readBranch uses it as an index.
    if (c.left < 0 || c.left >= a) return "левый потомок вне поддерева";
    const Span l = spanOf(readBranch(nodes16, c.left), c.left);
    if (l.first != s.first || l.last != b.rightFirstLeaf - 1) return "левый потомок вне поддерева";
  }
  if (!c.rightIsLeaf) {
    if (c.right < 0) return "правый потомок вне поддерева";
    const Span r = spanOf(readBranch(nodes16, c.right), c.right);
    if (r.first != b.rightFirstLeaf || r.last != s.last) return "правый потомок вне поддерева";
  }
  return nullptr;
}

BranchFault checkBranches(Bytes nodes16, int64_t leafCount, int workers) {
  const int64_t branchCount = static_cast<int64_t>(nodes16.size() / kStrippedSize);
  // Rounded up so the blocks cover every branch: 10 branches on 4 workers make 3, 3, 3 and 1.
  const int64_t block = (branchCount + workers - 1) / std::max(workers, 1);
  std::vector<BranchFault> faults(workers);
  // Declared after faults, so an early exit joins the threads before their slots are destroyed.
  Workers threads;
  for (int w = 0; w < workers && block * w < branchCount; ++w) {
    threads.start([&, w] {
      const int64_t end = std::min(branchCount, block * (w + 1));
      // The first pass over the nodes file: its pages are mapped here.
      PagesAhead ahead(nodes16, static_cast<size_t>(block * w) * kStrippedSize,
                       PagesAhead::Use::kRead);
      for (int64_t a = block * w; a < end; ++a) {
        ahead.reach(static_cast<size_t>(a + 1) * kStrippedSize);
        if (const char* what = checkBranch(nodes16, a, leafCount)) {
          // Each worker writes only its own slot, so no lock is needed; stopping here keeps the
          // block's lowest fault.
          faults[w] = BranchFault{a, what};
          return;
        }
      }
    });
  }
  threads.join();
  for (BranchFault& f : faults) {
    if (f.branch >= 0) return f;  // blocks are in ascending order
  }
  return {};
}

}  // namespace merkfix
