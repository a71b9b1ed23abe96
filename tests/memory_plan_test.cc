// The plan for trees larger than memory, from the sizes and the memory alone,
// and the memory limit read from a cgroup hierarchy laid out by hand.
#include "tree/memory_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "io/cpus.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemoryPlan, FromTheSizesAndTheMemory) {
  // A tree of 2^20 leaves and branches: 16 + 16 + 48 + 48 bytes a record in
  // the record files, and 100 bytes of kv entries per leaf.
  constexpr int64_t kLeaves = int64_t{1} << 20;
  const TreeFiles tree{16 * kLeaves, 16 * kLeaves, 100 * kLeaves, 48 * kLeaves, 48 * kLeaves};
  const uint64_t total = tree.total();  // 228 MiB
  struct Case {
    const char* name;
    TreeFiles files;
    int64_t leaves;
    uint64_t memory;
    bool larger;
    int64_t windowLeaves;
  } cases[] = {
      {"fits with room", tree, kLeaves, 8 * kGiB, false, kLeaves},
      {"exactly half the memory fits", tree, kLeaves, 2 * total, false, kLeaves},
      {"a byte more than half does not", tree, kLeaves, 2 * total - 2, true,
       static_cast<int64_t>((2 * total - 2) / 4 / 229)},
      // Larger than memory, windows of a quarter of the memory: 64 MiB / 229
      // bytes a leaf (the average, rounded up).
      {"a quarter of the memory per window", tree, kLeaves, 256 << 20, true,
       (int64_t{256} << 20) / 4 / 229},
      {"never more than 2^22 leaves a window",
       {0, 0, 900 * kGiB, 0, 0},
       int64_t{1} << 32,
       64 * kGiB,
       true,
       int64_t{1} << 22},
      {"never fewer than 2^16", tree, kLeaves, 32 << 20, true, 1 << 16},
      {"unknown memory: planned as larger", tree, kLeaves, 0, true, int64_t{1} << 22},
      {"an empty tree fits anything", {}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPlan plan = planMemory(c.files, c.leaves, c.memory);
    EXPECT_EQ(plan.largerThanMemory, c.larger);
    EXPECT_EQ(plan.windowLeaves, c.windowLeaves);
    // Every consequence follows the one answer.
    EXPECT_EQ(plan.scan, c.larger ? Scan::kFromBack : Scan::kFromFront);
    EXPECT_EQ(plan.inputs, c.larger ? PagesAhead::Use::kReadOnce : PagesAhead::Use::kRead);
  }
}

TEST(MemoryPlan, CgroupLimitOfTheGroupOrAnyAbove) {
  TempDir dir;
  auto group = [&](const std::string& path, const std::string& file, const std::string& limit) {
    std::string at = dir.path();
    for (size_t from = 1; from <= path.size();) {
      const size_t to = path.find('/', from);
      at = dir.path() + path.substr(0, to);
      ::mkdir(at.c_str(), 0755);
      if (to == std::string::npos) break;
      from = to + 1;
    }
    writeFile(at + "/" + file, limit);
  };
  group("/a", "memory.max", "max\n");
  group("/a/b", "memory.max", "1073741824\n");
  group("/a/b/c", "memory.max", "max\n");
  group("/memory/v1", "memory.limit_in_bytes", "9223372036854771712\n");
  group("/memory/v1/job", "memory.limit_in_bytes", "536870912\n");
  struct Case {
    const char* name;
    const char* procSelfCgroup;
    uint64_t limit;
  } cases[] = {
      {"v2: a limit above the process's own group", "0::/a/b/c\n", uint64_t{1} << 30},
      {"v2: no limit on the way up", "0::/a\n", UINT64_MAX},
      {"v2: a group without the files", "0::/none/x\n", UINT64_MAX},
      {"v1: the memory controller's line", "4:memory:/v1/job\n3:cpuset:/\n", uint64_t{1} << 29},
      {"v1 among other controllers", "4:cpu,memory:/v1/job\n", uint64_t{1} << 29},
      {"v1: the root's near-2^63 means none", "4:memory:/v1\n0::/\n", 9223372036854771712u},
      {"the smaller of both", "4:memory:/v1/job\n0::/a/b\n", uint64_t{1} << 29},
      {"nothing to read", "", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroupMemoryLimit(dir.path(), c.procSelfCgroup), c.limit);
  }
  // This machine's answer is never more than its physical memory.
  const uint64_t usable = usableMemoryBytes(), physical = physicalMemoryBytes();
  if (physical > 0) {
    EXPECT_GT(usable, 0u);
    EXPECT_LE(usable, physical);
  }
}

}  // namespace
}  // namespace merkfix::test
