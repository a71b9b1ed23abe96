// planRun: the one decision about a run's pages and memory, and the kind of a
// file's file system.
#include "io/page_plan.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>

namespace merkfix {

namespace {

// The files must fit in half the memory to count as fitting: the page cache
// holds them beside the process's own memory and everything else the
// machine runs, and a run that counts on all of memory would find its first
// pages pushed out by the time it reads them again (bench/cgroup_bench.sh,
// files of three quarters of the limit: planned as fitting, they took more
// wall time on 2 processors and more processor time on 15).
constexpr uint64_t kFitShare = 2;
// A window of a tree larger than memory takes its stretch of each file; the
// window before it is still being written back meanwhile, and the pages of
// both share the page cache with what the hand-back has not yet let go: an
// eighth of the memory each, well within the half that a fitting tree may
// take (bench/cgroup_bench.sh: a quarter took longer on 2 and on 15
// processors, a sixteenth read more of the inputs again).
constexpr uint64_t kWindowShare = 8;
// At most this many leaves per window: larger windows gain nothing (the
// workers' batches are far smaller), and the pages handed back after each
// window then go in stretches the disk takes quickly. With 32-byte keys and
// values a leaf and its branch take 200 bytes of the files, so a window of
// 2^22 leaves spans about 800 MiB (bench/cgroup_bench.sh with LIMIT of 8 GiB:
// larger windows took longer on 2 processors; on 15 they made no difference).
constexpr int64_t kMaxWindowLeaves = int64_t{1} << 22;

}  // namespace

FileSystemKind fileSystemKind(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return FileSystemKind::kDisk;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC ? FileSystemKind::kMemory
                                                              : FileSystemKind::kDisk;
}

RunPlan planFor(bool largerThanMemory, int64_t windowLeaves) {
  RunPlan plan;
  plan.largerThanMemory = largerThanMemory;
  plan.outputs = largerThanMemory ? PageUse::kWrite : PageUse::kByFaults;
  plan.windowLeaves = windowLeaves;
  return plan;
}

RunPlan planRun(const RunFacts& facts) {
  const uint64_t total = facts.inputBytes + facts.outputBytes;
  RunPlan plan;
  if (total <= facts.memoryBytes / kFitShare) {
    plan = planFor(false, facts.leafCount);
  } else if (facts.memoryBytes == 0) {
    // Memory the system does not tell is not counted on: the tree is read as
    // one larger than memory, which costs a little time and never thrashes.
    plan = planFor(true, kMaxWindowLeaves);
  } else {
    const uint64_t bytesPerLeaf = total / std::max<uint64_t>(facts.leafCount, 1) + 1;
    const int64_t fitting = static_cast<int64_t>(
        std::min<uint64_t>(facts.memoryBytes / kWindowShare / bytesPerLeaf, kMaxWindowLeaves));
    plan = planFor(true, std::max<int64_t>(fitting, 1));
  }
  for (size_t i = 0; i < plan.checkReads.size(); ++i) {
    plan.checkReads[i] = facts.faultsAlone[i] ? PageUse::kRead : PageUse::kByFaults;
  }
  plan.randomAccess = facts.mode == RunMode::kDiff || facts.mode == RunMode::kLookup;
  for (size_t i = 0; i < plan.diffReads.size(); ++i) {
    plan.diffReads[i] = facts.mode == RunMode::kDiff && facts.diffFaultsAlone[i]
                            ? PageUse::kRead
                            : PageUse::kByFaults;
  }
  plan.heapInLargeSteps = facts.mode == RunMode::kDiff && facts.workers >= 2;
  return plan;
}

}  // namespace merkfix
