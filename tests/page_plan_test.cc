// The plan of a run's pages and memory, as values from the facts alone, and
// the memory limit read from a cgroup hierarchy laid out by hand.
#include "io/page_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "io/cpus.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(PagePlan, FromTheFacts) {
  // A refill of 2^20 leaves and branches: 16 + 16 bytes a record and 100
  // bytes of kv entries a leaf in, 48 + 48 out.
  constexpr int64_t kLeaves = int64_t{1} << 20;
  const RunFacts refill{.mode = RunMode::kRefill,
                        .inputBytes = 132 * kLeaves,
                        .outputBytes = 96 * kLeaves,
                        .leafCount = kLeaves,
                        .memoryBytes = 8 * kGiB,
                        .workers = 2};
  const uint64_t total = 228 * kLeaves;  // 228 MiB
  auto with = [&](uint64_t memory, int workers = 2, RunMode mode = RunMode::kRefill) {
    RunFacts f = refill;
    f.memoryBytes = memory;
    f.workers = workers;
    f.mode = mode;
    return f;
  };
  RunFacts huge = with(64 * kGiB);
  huge.inputBytes = 900 * kGiB;
  huge.outputBytes = 0;
  huge.leafCount = int64_t{1} << 32;
  struct Case {
    const char* name;
    RunFacts facts;
    bool larger;
    int64_t windowLeaves;
    bool heapSteps;
  } cases[] = {
      {"fits with room", refill, false, kLeaves, false},
      {"exactly half the memory fits", with(2 * total), false, kLeaves, false},
      // Larger than memory, windows of an eighth of the memory over 229 bytes
      // a leaf (the average, rounded up).
      {"a byte more than half does not", with(2 * total - 2), true,
       static_cast<int64_t>((2 * total - 2) / 8 / 229), false},
      {"an eighth of the memory per window", with(256 << 20), true, (int64_t{256} << 20) / 8 / 229,
       false},
      {"never more than 2^22 leaves a window", huge, true, int64_t{1} << 22, false},
      {"a memory too small for a leaf: windows of one", with(1000), true, 1, false},
      {"unknown memory: planned as larger", with(0), true, int64_t{1} << 22, false},
      {"an empty tree fits anything", RunFacts{}, false, 0, false},
      {"diff on many threads: the heap in large steps", with(8 * kGiB, 15, RunMode::kDiff), false,
       kLeaves, true},
      {"diff on one thread: the heap as it comes", with(8 * kGiB, 1, RunMode::kDiff), false,
       kLeaves, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunPlan plan = planRun(c.facts);
    EXPECT_EQ(plan.largerThanMemory, c.larger);
    EXPECT_EQ(plan.windowLeaves, c.windowLeaves);
    EXPECT_EQ(plan.heapInLargeSteps, c.heapSteps);
    // Only the readers that take records here and there read at random.
    EXPECT_EQ(plan.randomAccess, c.facts.mode == RunMode::kDiff);
    // Every consequence of the one answer follows it.
    // Outputs that fit are mapped whole when sized; else readied as written.
    EXPECT_EQ(plan.outputs, c.larger ? PageUse::kWrite : PageUse::kByFaults);
    // Files whose faults map the pages around them are left to the faults.
    for (PageUse use : plan.checkReads) EXPECT_EQ(use, PageUse::kByFaults);
  }
}

TEST(PagePlan, DiffMapsAtOnceOnlyTheFilesWhoseFaultsMapTheirPageAlone) {
  using enum PageUse;
  const std::array<bool, 6> alone{false, true, false, false, false, true};
  RunFacts facts{.mode = RunMode::kDiff, .inputBytes = 1 << 30, .memoryBytes = 8 * kGiB};
  facts.diffFaultsAlone = alone;
  EXPECT_EQ(planRun(facts).diffReads,
            (std::array<PageUse, 6>{kByFaults, kRead, kByFaults, kByFaults, kByFaults, kRead}));
  // The facts of another mode's files decide nothing of diff's.
  facts.mode = RunMode::kVerify;
  EXPECT_EQ(planRun(facts).diffReads, (std::array<PageUse, 6>{kByFaults, kByFaults, kByFaults,
                                                              kByFaults, kByFaults, kByFaults}));
}

TEST(PagePlan, LookupsReadAtRandom) {
  EXPECT_TRUE(planRun(RunFacts{.mode = RunMode::kLookup}).randomAccess);
}

TEST(PagePlan, VerifyReadiesOnlyTheFilesWhoseFaultsMapTheirPageAlone) {
  RunFacts facts{.mode = RunMode::kVerify, .inputBytes = 1 << 30, .memoryBytes = 8 * kGiB};
  using enum PageUse;
  const struct {
    std::array<bool, 3> alone;
    std::array<PageUse, 3> reads;
  } cases[] = {
      {{false, false, false}, {kByFaults, kByFaults, kByFaults}},
      {{true, true, false}, {kRead, kRead, kByFaults}},
      {{false, false, true}, {kByFaults, kByFaults, kRead}},
      {{true, true, true}, {kRead, kRead, kRead}},
  };
  for (const auto& c : cases) {
    facts.faultsAlone = c.alone;
    EXPECT_EQ(planRun(facts).checkReads, c.reads);
  }
}

TEST(PagePlan, FileSystemKind) {
  // A file that cannot be asked about is taken to be on a disk: the plan
  // then keeps what a disk needs.
  EXPECT_EQ(fileSystemKind(-1), FileSystemKind::kDisk);
  const int fd = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm here";
  EXPECT_EQ(fileSystemKind(fd), FileSystemKind::kMemory);
  ::close(fd);
}

TEST(PagePlan, CgroupLimitOfTheGroupOrAnyAbove) {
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
