// hashTree: the leaf and branch phases, window by window.
#include "tree/tree_hash.h"

#include <algorithm>

#include "tree/branches.h"
#include "tree/leaves.h"
#include "tree/records.h"
#include "tree/tree_files.h"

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

// A finished window's stretches of the outputs and of the inputs.
struct Finished {
  Stretch leaves, nodes, nodes16, leaves16, kvs;
};

// The stretch of kvs that the entries of leaves [lo, hi) take, when they lie
// in leaf order (as in any file the store writes); else none, and the pages
// are left to the system. A hint for handing pages back, nothing more.
Stretch entries(Bytes leaves16, uint64_t kvsSize, int64_t lo, int64_t hi) {
  const int64_t count = static_cast<int64_t>(leaves16.size() / kStrippedSize);
  if (lo >= hi) return {};
  const uint64_t first = readLeaf(leaves16, lo).entryOffset;
  const uint64_t end = hi < count ? readLeaf(leaves16, hi).entryOffset : kvsSize;
  if (end <= first || end > kvsSize) return {};
  return Stretch{first, end - first};
}

}  // namespace

TreeHashing hashTree(const MappedInput& nodes, const MappedInput& leaves, const MappedInput& kvs,
                     MappedOutput& outNodes, MappedOutput& outLeaves, int workers,
                     const RunPlan& plan, Progress* progress, OutputRooms rooms) {
  const Bytes nodes16 = nodes.view, leaves16 = leaves.view;
  const int64_t leafCount = static_cast<int64_t>(leaves16.size() / kStrippedSize);
  const int64_t branchCount = static_cast<int64_t>(nodes16.size() / kStrippedSize);
  TreeHashing result;
  const int64_t windowLeaves = std::max<int64_t>(plan.windowLeaves, 1);
  int64_t leafLo = 0, branchLo = 0;
  // While a window's leaves are hashed, this thread hands back what the
  // windows before it have finished with: the last window's outputs start
  // going to the disk, and the one before it, written by now, leaves the
  // page cache. Nothing of this stalls the workers. (Without it, or without
  // either half, the inputs or the outputs, a run read and wrote far more
  // and took longer: bench/cgroup_bench.sh on 2 and 15 processors.)
  Finished last, writing;
  // A stretch leaves the page cache only once its write-back has succeeded:
  // after a failure its pages, clean again, would be dropped unwritten.
  auto handBack = [&](const Finished& done, Finished& inFlight) -> Error {
    if (Error err = startWriteBack(outLeaves, done.leaves.offset, done.leaves.length); !err.empty())
      return err;
    if (Error err = startWriteBack(outNodes, done.nodes.offset, done.nodes.length); !err.empty())
      return err;
    // The inputs' stretches, once every worker has passed them: not by each
    // worker behind it, since a page fault's readahead reads around the
    // fault, past the end of a worker's block into the next one's, and what
    // that worker had handed back by then was read from the disk again
    // (bench-scale on 15 processors).
    dropPages(nodes16, done.nodes16.offset, done.nodes16.length);
    dropPages(leaves16, done.leaves16.offset, done.leaves16.length);
    dropPages(kvs.view, done.kvs.offset, done.kvs.length);
    if (Error err = waitWriteBack(outLeaves, inFlight.leaves.offset, inFlight.leaves.length);
        !err.empty())
      return err;
    dropWrittenPages(outLeaves, inFlight.leaves.offset, inFlight.leaves.length);
    if (Error err = waitWriteBack(outNodes, inFlight.nodes.offset, inFlight.nodes.length);
        !err.empty())
      return err;
    dropWrittenPages(outNodes, inFlight.nodes.offset, inFlight.nodes.length);
    inFlight = done;
    return {};
  };
  if (progress != nullptr) progress->phase("листья", leafCount);
  do {
    const int64_t leafHi = std::min(leafCount, leafLo + std::min(windowLeaves, leafCount - leafLo));
    // The last window takes every branch left: the root's leaves end at the
    // last leaf.
    const int64_t branchHi =
        leafHi == leafCount ? branchCount : branchesBefore(nodes16, branchCount, leafHi);
    rooms.branches = Range{branchLo, std::max(branchLo, branchHi)};
    LeafPhase leafPhase(leaves16, kvs.view, outLeaves.view, workers, Block{leafLo, leafHi},
                        PagesAhead::Use::kRead, progress, rooms);
    // Meanwhile this thread maps the window's pages of nodes48, and the
    // branch phase then writes each record whole with its hash into pages
    // already there: the first write to each output page costs far more
    // than the bytes, and here that cost runs beside the leaf workers'
    // hashing instead of stalling the branch phase's lanes. The records are
    // not copied here: each line of the output is then written once, by the
    // branch phase, which reads the record anyway (bench/cgroup_bench.sh, on
    // 2 and 15 processors). (Outputs that stay in memory are mapped by the
    // leaf workers as they go.)
    if (plan.outputs == PagesAhead::Use::kWrite)
      readyBranchPages(outNodes.view, branchLo, std::max(branchLo, branchHi));
    Error writeBack;
    if (plan.largerThanMemory) writeBack = handBack(last, writing);
    Error failure;
    const int64_t badLeaf = leafPhase.wait(&failure);
    if (!failure.empty()) return TreeHashing{failure};
    if (!writeBack.empty()) return TreeHashing{writeBack};
    if (badLeaf >= 0) return TreeHashing{entryPastEndMessage(leaves.path, badLeaf, kvs.path)};
    // Branches take a small share of a run's time: the progress counts them
    // only in the last window, once every leaf is hashed.
    Progress* branchProgress = nullptr;
    if (leafHi == leafCount) {
      result.leavesDone = std::chrono::steady_clock::now();
      if (progress != nullptr) progress->phase("ветки", std::max(branchLo, branchHi) - branchLo);
      branchProgress = progress;
    }

    if (Error err = hashBranches(nodes, outLeaves.view, outNodes.view, branchLo,
                                 std::max(branchLo, branchHi), workers, branchProgress);
        !err.empty()) {
      return TreeHashing{err};
    }
    last = Finished{stretch(leafLo, leafHi, kFullSize),
                    stretch(branchLo, std::max(branchLo, branchHi), kFullSize),
                    stretch(branchLo, std::max(branchLo, branchHi), kStrippedSize),
                    stretch(leafLo, leafHi, kStrippedSize),
                    entries(leaves16, kvs.view.size(), leafLo, leafHi)};
    leafLo = leafHi;
    branchLo = std::max(branchLo, branchHi);
  } while (leafLo < leafCount);
  return result;
}

}  // namespace merkfix
