// Both hashing phases over a whole tree: for a tree larger than memory, in
// windows of leaves, each window's branches hashed right after its leaves
// while their hashes are still in memory.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/progress.h"
#include "io/mapped.h"
#include "io/page_plan.h"
#include "tree/leaves.h"

namespace merkfix {

// What hashTree did: just what the mode needs.
struct TreeHashing {
  Error error;                                         // why the hashes are incomplete, or empty
  std::chrono::steady_clock::time_point leavesDone{};  // every leaf hash written
};

// Writes every full record of outLeaves and outNodes. The leaves are taken in
// windows of plan.windowLeaves leaves (one window when that is at least the
// leaf count); after each window's leaves, the branches whose leaves all lie
// in that window or before it are hashed (hashBranches). For a tree larger
// than memory (plan.largerThanMemory), the pages each window has finished
// with are handed back to the system (the inputs' once every worker has
// passed them, the outputs' once written back), so that the page cache
// keeps what is still to be read and every byte crosses the disk once.
// Stops at the first window where something fails, with its error, the first
// of: what a worker threw ("листья: ...", "ветки: ..."); the write-back of a
// finished window ("write <output>: ..."; the stretch that failed is still in
// the page cache, and no later window is written); a leaf whose kv entry
// reaches past the end of kvs (entryPastEndMessage, the smallest such leaf of
// that window, which is the smallest of the tree); a branch record that
// contradicts the layout ("<nodes16>: файл изменился во время работы": the
// nodes file changed under the run). When progress is not null it shows the
// phase "листья" over every leaf of the tree, then "ветки" over the branches
// hashed after the last window's leaves (all of them when there is one
// window). With rooms.leaves, the outputs' room is reserved by the leaf
// workers as they go (OutputRooms; its branches are set here, window by
// window), and a refusal stops the run with reserveRoom's message.
// Requires: the branch records passed checkBranches (the kv entries need no
// check before), and the outputs are sized to 48 bytes per record.
TreeHashing hashTree(const MappedInput& nodes16, const MappedInput& leaves16,
                     const MappedInput& kvs, MappedOutput& outNodes, MappedOutput& outLeaves,
                     int workers, const RunPlan& plan, Progress* progress = nullptr,
                     OutputRooms rooms = {});

}  // namespace merkfix
