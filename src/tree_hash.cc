// hashTree: the leaf and branch phases, window by window.
#include "tree_hash.h"

#include <algorithm>
#include <cstring>

#include "leaves.h"
#include "pages_ahead.h"
#include "records.h"

namespace merkfix {

namespace {

// The stretch of a window in each file, in bytes.
struct Stretch {
  uint64_t offset = 0, length = 0;
};
Stretch stretch(int64_t lo, int64_t hi, size_t recordSize) {
  return Stretch{static_cast<uint64_t>(lo) * recordSize,
                 static_cast<uint64_t>(hi - lo) * recordSize};
}

// Writes the stripped records of branches [lo, hi) into the first 16 bytes of
// their full records.
void copyBranchRecords(Bytes nodes16, MutableBytes outNodes, int64_t lo, int64_t hi) {
  PagesAhead ahead(outNodes, static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kWrite);
  for (int64_t a = lo; a < hi; ++a) {
    ahead.reach(static_cast<size_t>(a + 1) * kFullSize);
    std::memcpy(outNodes.data() + static_cast<size_t>(a) * kFullSize,
                nodes16.data() + static_cast<size_t>(a) * kStrippedSize, kStrippedSize);
  }
}

}  // namespace

TreeHashing hashTree(Bytes nodes16, Bytes leaves16, Bytes kvs, MappedFile& outNodes,
                     MappedFile& outLeaves, int workers, int64_t windowLeaves,
                     bool largerThanMemory, Progress* progress) {
  const int64_t leafCount = static_cast<int64_t>(leaves16.size() / kStrippedSize);
  const int64_t branchCount = static_cast<int64_t>(nodes16.size() / kStrippedSize);
  TreeHashing result;
  result.counts = countSubtrees(nodes16, branchCount, workers);
  windowLeaves = std::max<int64_t>(windowLeaves, 1);
  int64_t leafLo = 0, branchLo = 0;
  // The previous window's stretches, handed back while this one's leaves
  // are hashed.
  Stretch lastLeaves, lastNodes, lastNodes16;
  if (progress != nullptr) progress->phase("листья", leafCount);
  do {
    const int64_t leafHi = std::min(leafCount, leafLo + std::min(windowLeaves, leafCount - leafLo));
    // The last window takes every branch left: the root's leaves end at the
    // last leaf.
    const int64_t branchHi =
        leafHi == leafCount ? branchCount : branchesBefore(nodes16, branchCount, leafHi);
    LeafPhase leaves(leaves16, kvs, outLeaves.view, workers, Block{leafLo, leafHi},
                     largerThanMemory, progress);
    if (!largerThanMemory) {
      // Meanwhile this thread writes the branch records' first 16 bytes. The
      // branch phase writes them again with the hash, but by then into pages
      // already mapped: the first write to each output page costs far more
      // than the bytes, and here that cost runs beside the leaf workers'
      // hashing instead of stalling the branch phase's lanes.
      copyBranchRecords(nodes16, outNodes.view, branchLo, std::max(branchLo, branchHi));
    }
    if (largerThanMemory) {
      waitWriteBack(outLeaves, lastLeaves.offset, lastLeaves.length);
      dropWrittenPages(outLeaves, lastLeaves.offset, lastLeaves.length);
      waitWriteBack(outNodes, lastNodes.offset, lastNodes.length);
      dropWrittenPages(outNodes, lastNodes.offset, lastNodes.length);
      dropPages(nodes16, lastNodes16.offset, lastNodes16.length);
    }
    result.badLeaf = leaves.wait();
    if (result.badLeaf >= 0) return result;
    // Branches take a small share of a run's time: the progress counts them
    // only in the last window, once every leaf is hashed.
    Progress* branchProgress = nullptr;
    if (leafHi == leafCount) {
      result.leavesDone = std::chrono::steady_clock::now();
      if (progress != nullptr) progress->phase("ветки", std::max(branchLo, branchHi) - branchLo);
      branchProgress = progress;
    }

    if (!hashBranchWindow(nodes16, outLeaves.view, outNodes.view, branchLo,
                          std::max(branchLo, branchHi), workers, !largerThanMemory,
                          branchProgress)) {
      result.counts.changed = true;
      return result;
    }
    lastLeaves = stretch(leafLo, leafHi, kFullSize);
    lastNodes = stretch(branchLo, std::max(branchLo, branchHi), kFullSize);
    lastNodes16 = stretch(branchLo, std::max(branchLo, branchHi), kStrippedSize);
    if (largerThanMemory) {
      startWriteBack(outLeaves, lastLeaves.offset, lastLeaves.length);
      startWriteBack(outNodes, lastNodes.offset, lastNodes.length);
    }
    leafLo = leafHi;
    branchLo = std::max(branchLo, branchHi);
  } while (leafLo < leafCount);
  return result;
}

}  // namespace merkfix
