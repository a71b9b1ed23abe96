// Both hashing phases over a whole tree: for a tree larger than memory, in
// windows of leaves, each window's branches hashed right after its leaves
// while their hashes are still in memory.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/progress.h"
#include "io/mapped.h"
#include "tree/branches.h"
#include "tree/memory_plan.h"

namespace merkfix {

struct TreeHashing {
  int64_t badLeaf = -1;  // a leaf whose kv entry reaches past the end of kvs
  BranchCounts counts;   // the layout's subtrees and spine, for the summary
  // A branch record contradicts the layout: the nodes file changed under the
  // run, and the hashes are incomplete.
  bool changed = false;
  std::chrono::steady_clock::time_point leavesDone;  // every leaf hash written
  Error writeBack;  // a window's write-back of an output failed: the run's error
};

// Writes every full record of outLeaves and outNodes. The leaves are taken in
// windows of plan.windowLeaves leaves (one window when that is at least the
// leaf count); after each window's leaves, the branches whose leaves all lie
// in that window or before it are hashed. For a tree larger than memory
// (plan.largerThanMemory), the pages each window has finished with are
// handed back to the system (the inputs' as the workers pass them, as
// plan.inputs says, the outputs' once written back), so that the page cache
// keeps what is still to be read and every byte crosses the disk once.
// Stops at the first window with a leaf whose kv entry reaches past the end
// of kvs and reports the smallest such leaf of that window, which is the
// smallest of the tree (checkEntries finds the same), or at the first window
// whose branch records contradict the layout (changed: the nodes file
// changed under the run), or at the first write-back of a finished window
// that fails (writeBack; the stretch that failed is still in the page
// cache, and no later window is written). When progress is not null it shows the
// phase "листья" over every leaf of the tree, then "ветки" over the branches
// hashed after the last window's leaves (all of them when there is one
// window).
// Requires: the branch records passed checkBranches (the kv entries need no
// check before), and the outputs are sized to 48 bytes per record.
TreeHashing hashTree(Bytes nodes16, Bytes leaves16, Bytes kvs, MappedOutput& outNodes,
                     MappedOutput& outLeaves, int workers, const MemoryPlan& plan,
                     Progress* progress = nullptr);

}  // namespace merkfix
