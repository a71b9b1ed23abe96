// The refill mode and its two phases on valid trees, checked against the
// generator's independent reference: output files, ROOT line, worker counts
// and strip round trips. Malformed inputs are tested with the faults.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "app/branch_counts.h"
#include "app/mapping.h"
#include "io/outputs.h"
#include "io/room.h"
#include "testutil.h"
#include "tree/branches.h"
#include "tree/leaves.h"
#include "tree/records.h"
#include "tree/tree_hash.h"

namespace merkfix::test {
namespace {

// A generated tree: the stripped inputs, the expected full outputs and ROOT
// line written by the generator's reference hasher.
struct Tree {
  std::string nodes, leaves, kvs, wantNodes, wantLeaves, root;
};

Tree generate(const TempDir& dir, const std::vector<std::string>& options) {
  Tree t{dir.file("nodes16"),      dir.file("leaves16"),      dir.file("kvs"),
         dir.file("want.nodes48"), dir.file("want.leaves48"), ""};
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--full", t.wantNodes, t.wantLeaves, t.nodes, t.leaves, t.kvs});
  t.root = genTree(args).out;
  return t;
}

std::string summaryOf(const std::string& out) { return out.substr(0, out.find('\n') + 1); }
std::string rootOf(const std::string& out) { return out.substr(out.find('\n') + 1); }

struct Shape {
  const char* name;
  std::vector<std::string> options;
};

const Shape kShapes[] = {
    {"empty", {"--leaves", "0"}},
    {"one leaf", {"--leaves", "1"}},
    {"two leaves", {"--leaves", "2"}},
    {"balanced", {"--leaves", "1000", "--shape", "balanced"}},
    {"random mixed lengths",
     {"--leaves", "3000", "--shape", "random", "--key", "0:130", "--value", "0:200", "--seed",
      "7"}},
    {"left vine", {"--leaves", "600", "--shape", "left", "--seed", "3"}},
    {"right vine", {"--leaves", "257", "--shape", "right"}},
    // Messages ending at the edges of SHA-256 blocks.
    {"block edges",
     {"--leaves", "200", "--shape", "random", "--key", "8:12", "--value", "54:57", "--seed", "5"}},
    {"block edges 2", {"--leaves", "200", "--key", "20:30", "--value", "118:121", "--seed", "6"}},
    {"key 128", {"--leaves", "50", "--key", "127:128", "--value", "0"}},
    {"keys of 16 KiB", {"--leaves", "40", "--shape", "random", "--key", "16383:16384"}},
    {"large versions", {"--leaves", "300", "--shape", "random", "--version-max", "4294967295"}},
    {"shared entries", {"--leaves", "500", "--shape", "random", "--share", "40", "--seed", "9"}},
    // Keys and values long enough to be hashed apart from their group (keys
    // streamed, values remembered), mixed with short ones and shared by many
    // leaves; and lengths around where that starts.
    {"long shared keys and values",
     {"--leaves", "200", "--key", "0:70000", "--value", "0:5000", "--share", "60", "--seed", "13"}},
    {"lengths around the long ones",
     {"--leaves", "80", "--key", "65534:65537", "--value", "1022:1025", "--share", "30"}},
    // Large enough that each parallel subtree is cut again and hashed in lockstep.
    {"large random", {"--leaves", "40000", "--shape", "random", "--seed", "11"}},
    {"large balanced", {"--leaves", "30000", "--shape", "balanced", "--value", "0:64"}},
};

class RefillTest : public ::testing::Test {
 protected:
  // Runs refill on t's inputs; returns the result and checks the outputs
  // against the reference.
  RunResult refillAndCompare(const Tree& t, const std::vector<std::string>& prefix = {}) {
    const std::string outNodes = dir.file("out.nodes48"), outLeaves = dir.file("out.leaves48");
    std::vector<std::string> args = {"refill", t.nodes, t.leaves, t.kvs, outNodes, outLeaves};
    RunResult r = prefix.empty() ? runTool(args) : runWrapped(prefix, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rootOf(r.out), t.root);
    EXPECT_TRUE(readFile(outNodes) == readFile(t.wantNodes)) << "nodes output differs";
    EXPECT_TRUE(readFile(outLeaves) == readFile(t.wantLeaves)) << "leaves output differs";
    return r;
  }

  RunResult runWrapped(std::vector<std::string> prefix, const std::vector<std::string>& args) {
    const std::string program = prefix[0];
    prefix.erase(prefix.begin());
    prefix.push_back(MERKFIX_BIN);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return runProgram(program, prefix);
  }

  TempDir dir;
};

TEST_F(RefillTest, MatchesReferenceOnEveryShape) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    Tree t = generate(dir, s.options);
    refillAndCompare(t);
    // One processor: the same bytes, and the summary says one worker.
    RunResult one = refillAndCompare(t, {MERKFIX_TASKSET, "-c", "0"});
    EXPECT_NE(summaryOf(one.out).find(", 1 потоков)"), std::string::npos) << one.out;
  }
}

TEST_F(RefillTest, StripThenRefillReproducesTheOutputs) {
  Tree t = generate(dir, {"--leaves", "777", "--shape", "random", "--value", "0:90"});
  RunResult first = refillAndCompare(t);
  Tree again = t;
  again.nodes = dir.file("again.nodes16");
  again.leaves = dir.file("again.leaves16");
  ASSERT_EQ(runTool({"strip", dir.file("out.nodes48"), again.nodes}).status, 0);
  ASSERT_EQ(runTool({"strip", dir.file("out.leaves48"), again.leaves}).status, 0);
  EXPECT_EQ(readFile(again.nodes), readFile(t.nodes));
  EXPECT_EQ(readFile(again.leaves), readFile(t.leaves));
  refillAndCompare(again);
}

TEST_F(RefillTest, SummaryLine) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string counts;  // the summary with the durations blanked
  } cases[] = {
      {"empty",
       {"--leaves", "0"},
       "refill: листья 0 (X, W потоков) | ветки 0 (X, поддеревьев 0, хребет 0) | сброс X | всего "
       "X\n"},
      {"two leaves",
       {"--leaves", "2"},
       "refill: листья 2 (X, W потоков) | ветки 1 (X, поддеревьев 1, хребет 0) | сброс X | всего "
       "X\n"},
      {"balanced 16",
       {"--leaves", "16", "--shape", "balanced"},
       "refill: листья 16 (X, W потоков) | ветки 15 (X, поддеревьев 8, хребет 7) | сброс X | всего "
       "X\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t = generate(dir, c.options);
    const std::string line = summaryOf(refillAndCompare(t).out);
    // Durations have exactly two decimals; the worker count is the machine's.
    static const std::regex duration("[0-9]+\\.[0-9][0-9]s"), workers(", [1-9][0-9]* потоков");
    const std::string blanked =
        std::regex_replace(std::regex_replace(line, duration, "X"), workers, ", W потоков");
    EXPECT_EQ(blanked, c.counts);
  }
}

// The phases in process, with worker counts the machine may not have.
TEST_F(RefillTest, OutputsAndCountsDoNotDependOnWorkers) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    BranchCounts counts;  // the same for every worker count
  } cases[] = {
      {"two leaves", {"--leaves", "2"}, {1, 0}},
      {"((L0 L1) L2)", {"--leaves", "3", "--shape", "left"}, {1, 1}},
      {"(L0 (L1 L2))", {"--leaves", "3", "--shape", "right"}, {1, 1}},
      {"balanced 16", {"--leaves", "16", "--shape", "balanced"}, {8, 7}},
      {"left vine", {"--leaves", "300", "--shape", "left"}, {1, 298}},
      {"right vine", {"--leaves", "200", "--shape", "right"}, {1, 198}},
      {"random", {"--leaves", "5000", "--shape", "random"}, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t = generate(dir, c.options);
    const std::string wantNodes = readFile(t.wantNodes), wantLeaves = readFile(t.wantLeaves);
    MappedInput nodes = mapInput(t.nodes), leaves = mapInput(t.leaves), kvs = mapInput(t.kvs);
    const int64_t branchCount = nodes.view.size() / kStrippedSize;
    for (int workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(workers);
      std::vector<uint8_t> outNodes(branchCount * kFullSize), outLeaves(wantLeaves.size());
      LeafPhase phase(leaves.view, kvs.view, MutableBytes(outLeaves), workers,
                      Block{0, branchCount + 1}, PagesAhead::Use::kRead);
      Error failure;
      ASSERT_EQ(phase.wait(&failure), -1);
      ASSERT_EQ(failure, "");
      EXPECT_EQ(hashBranches(nodes, MutableBytes(outLeaves), MutableBytes(outNodes), 0, branchCount,
                             workers),
                "");
      const std::optional<BranchCounts> got = countSubtrees(nodes.view, branchCount, workers);
      ASSERT_TRUE(got);
      if (c.counts.subtrees >= 0) {
        EXPECT_EQ(got->subtrees, c.counts.subtrees);
        EXPECT_EQ(got->spine, c.counts.spine);
      }
      EXPECT_TRUE(bytesOf(outNodes) == wantNodes);
      EXPECT_TRUE(bytesOf(outLeaves) == wantLeaves);
    }
    release(kvs);
    release(leaves);
    release(nodes);
  }
}

// Outputs whose room the leaf workers reserve as they go, on a memory file
// system, where a page with room is a page the file holds: once the leaf
// phase is done, every page of both outputs has its room (the branch phase
// writes outNodes without reserving), whatever the worker count, with blocks
// of unequal length, empty blocks, and blocks of several reserving
// stretches; and the leaf records are the same as without the reserving.
TEST_F(RefillTest, LeafWorkersReserveBothOutputsWhole) {
  if (kUnderEmulator) GTEST_SKIP() << "under an emulator mapping a page for writing is a hint";
  const std::string shm = "/dev/shm";
  struct statfs fs;
  if (::statfs(shm.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "no memory file system at " << shm;
  }
  for (const char* leafCount : {"1", "2", "5", "9", "10", "100003"}) {
    SCOPED_TRACE(leafCount);
    Tree t = generate(dir, {"--leaves", leafCount});
    const std::string wantLeaves = readFile(t.wantLeaves);
    MappedInput nodes = mapInput(t.nodes), leaves = mapInput(t.leaves), kvs = mapInput(t.kvs);
    const int64_t branchCount = nodes.view.size() / kStrippedSize;
    const uint64_t sizes[] = {branchCount * kFullSize, (branchCount + 1) * kFullSize};
    for (int workers : {1, 3, 4, 8}) {
      SCOPED_TRACE(workers);
      const std::string paths[] = {shm + "/merkfix-room-test-" + std::to_string(::getpid()) + ".n",
                                   shm + "/merkfix-room-test-" + std::to_string(::getpid()) + ".l"};
      std::vector<Output> outs;
      ASSERT_EQ(prepareOutputs(paths, 0644, {}, OutputOptions{}, &outs), "");
      std::vector<Room> rooms;
      ASSERT_EQ(sizeOutputs(outs, sizes, OutputRoom{.workers = workers, .ready = true}, &rooms),
                "");
      LeafPhase phase(leaves.view, kvs.view, outs[1].file.view, workers, Block{0, branchCount + 1},
                      PagesAhead::Use::kRead, nullptr,
                      OutputRooms{&rooms[0], &rooms[1], Range{0, branchCount}});
      Error failure;
      ASSERT_EQ(phase.wait(&failure), -1);
      ASSERT_EQ(failure, "");
      for (size_t i = 0; i < outs.size(); ++i) {
        struct stat st;
        ASSERT_EQ(::fstat(outs[i].file.fd.get(), &st), 0);
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        EXPECT_EQ(static_cast<uint64_t>(st.st_blocks) * 512, (sizes[i] + page - 1) / page * page)
            << paths[i];
      }
      const MutableBytes written = outs[1].file.view;
      EXPECT_TRUE(std::string(written.begin(), written.end()) == wantLeaves);
    }
    release(kvs);
    release(leaves);
    release(nodes);
  }
}

// Short keys are copied a fixed number of bytes at a time where the kvs file
// holds them: each entry here in turn ends the kvs buffer (the heap, where
// the address sanitizer sees a read past its end), with keys of 0 to 33
// bytes and values of up to 2.
TEST_F(RefillTest, ShortKeysAtTheEndOfKvsAreReadWithinIt) {
  Tree t = generate(dir, {"--leaves", "60", "--key", "0:33", "--value", "0:2", "--seed", "3"});
  const std::string kvsText = readFile(t.kvs), leavesText = readFile(t.leaves),
                    wantLeaves = readFile(t.wantLeaves);
  const std::vector<uint8_t> allKvs(kvsText.begin(), kvsText.end()),
      leaves16(leavesText.begin(), leavesText.end());
  const int64_t leafCount = leaves16.size() / kStrippedSize;
  for (int64_t last = 0; last < leafCount; ++last) {
    SCOPED_TRACE(last);
    const Leaf leaf = readLeaf(leaves16, last);
    const size_t valueAt = leaf.entryOffset + 8 + leaf.keyLength;
    const size_t end = valueAt + readU32(allKvs.data() + valueAt - 4);
    const std::vector<uint8_t> kvs(allKvs.begin(), allKvs.begin() + end);
    std::vector<uint8_t> out((last + 1) * kFullSize);
    ASSERT_EQ(hashLeaves(leaves16, kvs, MutableBytes(out), 0, last + 1), -1);
    EXPECT_TRUE(bytesOf(out) == wantLeaves.substr(0, out.size()));
  }
}

// Trees larger than memory are hashed in windows of leaves, with the pages
// each window has finished with handed back: the outputs are the same for
// every window size, and handing pages back loses nothing written. Windows of
// one leaf put a window's end after every leaf; windows of 7 and 100 leaves
// end inside pages of every file (7 full records fill less than a page, 100
// more than one), with and without handing pages back; one window takes the
// whole tree.
TEST_F(RefillTest, WindowsOfLeavesGiveTheSameOutputs) {
  const Shape shapes[] = {
      {"left vine", {"--leaves", "300", "--shape", "left"}},
      {"right vine", {"--leaves", "200", "--shape", "right"}},
      {"balanced", {"--leaves", "1000", "--shape", "balanced"}},
      {"random shared", {"--leaves", "1000", "--shape", "random", "--share", "30"}},
  };
  constexpr int64_t kWholeTree = -1;
  const struct {
    int64_t leaves;
    bool release;
  } windows[] = {{1, false},  {7, false},          {7, true},
                 {100, true}, {kWholeTree, false}, {kWholeTree, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Tree t = generate(dir, shape.options);
    MappedInput nodes = mapInput(t.nodes), leaves = mapInput(t.leaves), kvs = mapInput(t.kvs);
    const int64_t leafCount = leaves.view.size() / kStrippedSize;
    for (const auto& w : windows) {
      const int64_t window = w.leaves == kWholeTree ? leafCount : w.leaves;
      SCOPED_TRACE(testing::Message() << "window " << window << (w.release ? ", released" : ""));
      MappedOutput outNodes = mapOutput(dir.file("o.n48"), nodes.view.size() * 3);
      MappedOutput outLeaves = mapOutput(dir.file("o.l48"), leaves.view.size() * 3);
      const TreeHashing got =
          hashTree(nodes, leaves, kvs, outNodes, outLeaves, 2, planFor(w.release, window));
      EXPECT_EQ(got.error, "");
      release(outNodes, true);
      release(outLeaves, true);
      EXPECT_TRUE(readFile(dir.file("o.n48")) == readFile(t.wantNodes));
      EXPECT_TRUE(readFile(dir.file("o.l48")) == readFile(t.wantLeaves));
    }
    release(kvs);
    release(leaves);
    release(nodes);
  }
}

TEST(LeafBlocks, SplitIntoCeilingSizedBlocks) {
  struct Case {
    int64_t leaves;
    int workers;
    std::vector<Block> blocks;
  } cases[] = {
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 9}}},  // the last block is empty
      {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},  // the remainder is not spread
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {0, 2, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    for (int w = 0; w < c.workers; ++w) {
      SCOPED_TRACE(std::to_string(c.leaves) + "/" + std::to_string(w));
      const Block b = leafBlock(c.leaves, c.workers, w);
      EXPECT_EQ(b.lo, c.blocks[w].lo);
      EXPECT_EQ(b.hi, c.blocks[w].hi);
    }
  }
}

}  // namespace
}  // namespace merkfix::test
