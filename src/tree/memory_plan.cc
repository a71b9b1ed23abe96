// planMemory: the one decision about trees larger than memory.
#include "tree/memory_plan.h"

#include <algorithm>

namespace merkfix {

namespace {

// The five files must fit in half the memory to count as fitting: the page
// cache holds them beside the process's own memory and everything else the
// machine runs, and a run that counts on all of memory would find its first
// pages pushed out by the time it reads them again.
constexpr uint64_t kFitShare = 2;
// A window of a tree larger than memory takes its stretch of each of the five
// files; the window before it is still being written back meanwhile. Two
// windows together within the half of memory that a fitting tree may take:
// a quarter each.
constexpr uint64_t kWindowShare = 4;
// At most this many leaves per window: windows larger than this gain nothing
// (the workers' batches are far smaller), and the pages handed back after
// each window then go in stretches the disk takes quickly. With 32-byte keys
// and values a leaf and its branch take 200 bytes of the files (16 + 16 of
// stripped records, a 72-byte kv entry, 48 + 48 of full records), so a
// window of 2^22 leaves spans about 800 MiB of the five files.
constexpr int64_t kMaxWindowLeaves = int64_t{1} << 22;
// At least this many leaves per window: each window starts the workers and
// ends in a serial pass, costs that must stay small beside its hashing.
constexpr int64_t kMinWindowLeaves = int64_t{1} << 16;

}  // namespace

MemoryPlan planFor(bool largerThanMemory, int64_t windowLeaves) {
  MemoryPlan plan;
  plan.largerThanMemory = largerThanMemory;
  plan.scan = largerThanMemory ? Scan::kFromBack : Scan::kFromFront;
  plan.inputs = largerThanMemory ? PagesAhead::Use::kReadOnce : PagesAhead::Use::kRead;
  plan.windowLeaves = windowLeaves;
  return plan;
}

MemoryPlan planMemory(const TreeFiles& files, int64_t leafCount, uint64_t memoryBytes) {
  if (files.total() <= memoryBytes / kFitShare) return planFor(false, leafCount);
  // Memory the system does not tell is not counted on: the tree is read as
  // one larger than memory, which costs a little time and never thrashes.
  if (memoryBytes == 0) return planFor(true, kMaxWindowLeaves);
  const uint64_t bytesPerLeaf = files.total() / std::max<uint64_t>(leafCount, 1) + 1;
  const int64_t fitting = static_cast<int64_t>(
      std::min<uint64_t>(memoryBytes / kWindowShare / bytesPerLeaf, kMaxWindowLeaves));
  return planFor(true, std::clamp(fitting, kMinWindowLeaves, kMaxWindowLeaves));
}

}  // namespace merkfix
