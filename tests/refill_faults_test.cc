// refill on malformed and hostile inputs, run as the user runs it: every case
// ends with status 1 and an ERROR line, never a signal, and leaves every input
// byte-identical. The reasons a branch record is refused are checked one by
// one in process (tree_check_test); here a few show what the whole run does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "entry_check.h"
#include "testutil.h"
#include "tree/tree_check.h"
#include "tree/tree_files.h"
#include "tree/tree_hash.h"

namespace merkfix::test {
namespace {

class RefillFaults : public ::testing::Test {
 public:
  void SetUp() override {
    // Balanced, 8 leaves: b0=(L0 L1) b1=(L2 L3) b2=(b0 b1) b3=(L4 L5)
    // b4=(L6 L7) b5=(b3 b4) b6=(b2 b5).
    genTree({"--leaves", "8", "--shape", "balanced", nodes, leaves, kvs});
    writeFile(outNodes, "keep nodes");
    writeFile(outLeaves, "keep leaves");
  }

  // Sets the 32-bit field at byte `offset` of record i of a 16-byte record file.
  void setU32(const std::string& path, int i, int offset, uint32_t v) {
    std::string s = readFile(path);
    std::memcpy(&s[16 * i + offset], &v, 4);
    writeFile(path, s);
  }
  void setByte(const std::string& path, int i, int offset, uint8_t v) {
    std::string s = readFile(path);
    s[16 * i + offset] = static_cast<char>(v);
    writeFile(path, s);
  }

  RunResult refill() { return runTool({"refill", nodes, leaves, kvs, outNodes, outLeaves}); }

  // Takes away the outputs SetUp wrote: the run then creates both.
  void removeOutputs() {
    ::unlink(outNodes.c_str());
    ::unlink(outLeaves.c_str());
  }

  // Runs refill on the corrupted inputs: it must fail with exactly err, leave
  // the inputs as they were and the outputs as SetUp wrote them, or, with
  // outputsAbsent, remove them before the run and leave no output behind.
  void expectRefused(const std::string& err, bool outputsAbsent = false) {
    if (outputsAbsent) {
      removeOutputs();
    }
    const std::string n = readFile(nodes), l = readFile(leaves), k = readFile(kvs);
    EXPECT_TRUE(failedWith(refill(), err));
    EXPECT_EQ(readFile(nodes), n);
    EXPECT_EQ(readFile(leaves), l);
    EXPECT_EQ(readFile(kvs), k);
    if (outputsAbsent) {
      EXPECT_FALSE(fileExists(outNodes));
      EXPECT_FALSE(fileExists(outLeaves));
    } else {
      EXPECT_EQ(readFile(outNodes), "keep nodes");
      EXPECT_EQ(readFile(outLeaves), "keep leaves");
    }
  }

  TempDir dir;
  const std::string nodes = dir.file("nodes16"), leaves = dir.file("leaves16"),
                    kvs = dir.file("kvs"), outNodes = dir.file("out.nodes48"),
                    outLeaves = dir.file("out.leaves48");
};

TEST_F(RefillFaults, MalformedBranchRecordsAreRefusedBeforeOutputs) {
  // The first branch, a leaf span past the leaves file, and a child's range
  // that overlaps a neighbour's: the run names the branch and touches no
  // output.
  struct Case {
    const char* name;
    int branch;
    std::function<void(RefillFaults*)> corrupt;
    std::string reason;
  } cases[] = {
      {"leaf count 0", 0, [](RefillFaults* f) { f->setU32(f->nodes, 0, 8, 0); },
       "меньше двух листьев"},
      {"pending trees 255", 1, [](RefillFaults* f) { f->setByte(f->nodes, 1, 1, 255); },
       "листья вне файла листьев"},
      // b5 claims six leaves: its range would overlap b2's subtree.
      {"overlapping ranges", 5, [](RefillFaults* f) { f->setU32(f->nodes, 5, 8, 6); },
       "левый потомок вне поддерева"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.corrupt(this);
    expectRefused("ERROR: " + nodes + ": ветка " + std::to_string(c.branch) + ": " + c.reason +
                  "\n");
  }
}

TEST_F(RefillFaults, LengthsAndCounts) {
  struct Case {
    const char* name;
    std::string nodesBytes, leavesBytes;
    std::string err;
  } cases[] = {
      {"nodes of 17 bytes", std::string(17, 0), std::string(32, 0),
       "ERROR: урезанные файлы не кратны 16\n"},
      {"leaves of 31 bytes", std::string(16, 0), std::string(31, 0),
       "ERROR: урезанные файлы не кратны 16\n"},
      {"three and three", std::string(48, 0), std::string(48, 0),
       "ERROR: несогласованно: веток 3, листьев 3\n"},
      {"two leaves, no branch", "", std::string(32, 0),
       "ERROR: несогласованно: веток 0, листьев 2\n"},
      {"branches without leaves", std::string(112, 0), "",
       "ERROR: несогласованно: веток 7, листьев 0\n"},
      // Full-record files where stripped ones belong: the message, then a line
      // that says what the lengths look like.
      {"full records of a branch and two leaves", std::string(48, 0), std::string(96, 0),
       "ERROR: несогласованно: веток 3, листьев 6\nфайлы похожи на полные 48-байтные записи "
       "(веток 1, листьев 2): refill читает урезанные, их даёт merkfix strip\n"},
      {"a full record of one leaf", "", std::string(48, 0),
       "ERROR: несогласованно: веток 0, листьев 3\nфайлы похожи на полные 48-байтные записи "
       "(веток 0, листьев 1): refill читает урезанные, их даёт merkfix strip\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(nodes, c.nodesBytes);
    writeFile(leaves, c.leavesBytes);
    removeOutputs();
    EXPECT_TRUE(failedWith(refill(), c.err));
    EXPECT_FALSE(fileExists(outNodes));
    EXPECT_FALSE(fileExists(outLeaves));
  }
}

TEST_F(RefillFaults, KvEntriesPastTheEnd) {
  // The leaf workers check each entry as they read it, and the refusal
  // removes the temporary outputs they wrote: existing outputs keep their
  // bytes and absent ones stay absent.
  const uint32_t kvsSize = readFile(kvs).size();
  struct Case {
    const char* name;
    std::vector<int> leaves;  // each gets value at offset; the first is reported
    int offset;
    uint32_t value;
  } cases[] = {
      {"entry offset past the end", {3}, 8, kvsSize + 1},
      {"entry at the very end", {0}, 8, kvsSize},
      {"key reaching past the end", {7}, 4, kvsSize},
      {"key length 2^32-1", {5}, 4, 0xffffffff},
      {"faulty leaves in both halves", {2, 6, 7}, 8, kvsSize + 1},
  };
  for (const bool absent : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (absent ? ", outputs absent" : ", outputs present"));
      SetUp();
      for (int leaf : c.leaves) setU32(leaves, leaf, c.offset, c.value);
      expectRefused("ERROR: " + leaves + ": лист " + std::to_string(c.leaves[0]) +
                        ": запись kv за концом файла " + kvs + "\n",
                    absent);
    }
    // A value length reaching past the end: the last entry's value grows.
    SetUp();
    std::string k = readFile(kvs);
    k[k.size() - 32 - 4] = static_cast<char>(33);
    writeFile(kvs, k);
    expectRefused("ERROR: " + leaves + ": лист 7: запись kv за концом файла " + kvs + "\n", absent);
  }
}

TEST_F(RefillFaults, OutputsNamingInputsOrEachOther) {
  ASSERT_EQ(::link(leaves.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink(kvs.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string outN, outL;
    std::string err;
  } cases[] = {
      {"nodes output is nodes16", nodes, outLeaves, nodes + ": тот же файл, что и " + nodes},
      {"leaves output is a hard link", outNodes, dir.file("hard"),
       dir.file("hard") + ": тот же файл, что и " + leaves},
      {"output is a symlink to kvs", dir.file("soft"), outLeaves,
       dir.file("soft") + ": тот же файл, что и " + kvs},
      // Two outputs of one file say that both are outputs.
      {"both outputs one path", outNodes, outNodes,
       outNodes + ": тот же файл, что и " + outNodes + ", а оба пути названы выходами"},
      {"both outputs one file by two paths", outNodes, dir.path() + "/./out.nodes48",
       dir.path() + "/./out.nodes48: тот же файл, что и " + outNodes +
           ", а оба пути названы выходами"},
      {"a dangling link and its target", dir.file("dangling"), dir.file("target"),
       dir.file("target") + ": тот же файл, что и " + dir.file("dangling") +
           ", а оба пути названы выходами"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = readFile(nodes), l = readFile(leaves), k = readFile(kvs);
    EXPECT_TRUE(failedWith(runTool({"refill", nodes, leaves, kvs, c.outN, c.outL}),
                           "ERROR: " + c.err + "\n"));
    EXPECT_EQ(readFile(nodes), n);
    EXPECT_EQ(readFile(leaves), l);
    EXPECT_EQ(readFile(kvs), k);
  }
}

// Every entry of dir: a file's bytes, or where a symbolic link points.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    entries[name] = e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                   : readFile(e.path().string());
  }
  return entries;
}

TEST_F(RefillFaults, RefusedRunsLeaveTheOutputPathsAsTheyWere) {
  // Each reason to refuse a run, once with the outputs already there (they
  // keep every byte) and once without (no file appears): the directory
  // holding inputs and outputs is the same before and after.
  const uint32_t kvsSize = readFile(kvs).size();
  struct Case {
    const char* name;
    std::function<void(RefillFaults*)> corrupt;
    std::string outN, outL;
  } cases[] = {
      {"a branch record", [](RefillFaults* f) { f->setU32(f->nodes, 0, 8, 0); }, outNodes,
       outLeaves},
      {"a kv entry", [=](RefillFaults* f) { f->setU32(f->leaves, 3, 8, kvsSize + 1); }, outNodes,
       outLeaves},
      {"a length", [](RefillFaults* f) { writeFile(f->nodes, std::string(17, 0)); }, outNodes,
       outLeaves},
      {"the counts",
       [](RefillFaults* f) {
         writeFile(f->nodes, std::string(48, 0));
         writeFile(f->leaves, std::string(48, 0));
       },
       outNodes, outLeaves},
      {"an output that is an input", [](RefillFaults*) {}, nodes, outLeaves},
      // The second path names the file that the first output just created.
      {"one new file by two paths", [](RefillFaults*) {}, dir.file("new"), dir.path() + "/./new"},
      // The first output creates the link's target, which the second names.
      {"a dangling link and its target",
       [](RefillFaults* f) {
         ASSERT_EQ(::symlink(f->dir.file("target").c_str(), f->dir.file("dangling").c_str()), 0);
       },
       dir.file("dangling"), dir.file("target")},
      {"the second output under a missing directory", [](RefillFaults*) {}, outNodes,
       dir.file("none/out.leaves48")},
  };
  for (const Case& c : cases) {
    for (const bool present : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (present ? ", outputs present" : ", outputs absent"));
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::filesystem::remove(e.path());
      }
      SetUp();
      if (!present) removeOutputs();
      c.corrupt(this);
      const std::map<std::string, std::string> before = snapshot(dir.path());
      RunResult r = runTool({"refill", nodes, leaves, kvs, c.outN, c.outL});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

TEST_F(RefillFaults, RandomDamageNeverCrashes) {
  // Random bytes of the branch and leaf records changed: refill either
  // succeeds (the records still form a valid tree) or refuses with status 1.
  const std::string goodNodes = readFile(nodes), goodLeaves = readFile(leaves);
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    std::string n = goodNodes, l = goodLeaves;
    std::string& victim = round % 3 == 0 ? l : n;
    for (int k = 0; k < 1 + round % 3; ++k)
      victim[random() % victim.size()] = static_cast<char>(random());
    writeFile(nodes, n);
    writeFile(leaves, l);
    // Every other round with new outputs: their kv entries are checked by the
    // leaf workers alone.
    const bool absent = round % 2 == 1;
    if (absent) {
      removeOutputs();
    }
    RunResult r = refill();
    SCOPED_TRACE(round);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    if (r.status == 1) {
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u);
      if (absent) {
        EXPECT_FALSE(fileExists(outNodes));
        EXPECT_FALSE(fileExists(outLeaves));
      }
    }
    EXPECT_EQ(readFile(nodes), n);
    EXPECT_EQ(readFile(leaves), l);
  }
}

// New outputs have no entry check before the hashing: the leaf workers must
// stop at the same leaf that the check reports, whatever the windows and the
// worker count.
TEST(LeafPhaseFaults, ReportTheLeafThatTheEntryCheckFinds) {
  TempDir dir;
  const std::string nodes = dir.file("nodes16"), leaves = dir.file("leaves16"),
                    kvs = dir.file("kvs");
  genTree({"--leaves", "3000", "--shape", "balanced", nodes, leaves, kvs});
  const std::string good = readFile(leaves);
  const uint32_t pastEnd = readFile(kvs).size() + 1;
  MappedInput nodesMap = mapInput(nodes), kvsMap = mapInput(kvs);
  const std::vector<int> faultSets[] = {{}, {2999}, {1500, 2999}, {7, 1499, 1500}, {0, 1}};
  for (const std::vector<int>& faulty : faultSets) {
    std::string l = good;
    for (int i : faulty) std::memcpy(&l[16 * i + 8], &pastEnd, 4);
    writeFile(leaves, l);
    MappedInput leavesMap = mapInput(leaves);
    const int64_t want = faulty.empty() ? -1 : faulty[0];
    ASSERT_EQ(checkEntries(leavesMap.view, kvsMap.view, 2), want);
    for (const int64_t window : {7, 1000, 3000}) {
      for (const int workers : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "faulty from " << want << ", window " << window << ", "
                                        << workers << " workers");
        MappedOutput outNodes = mapOutput(dir.file("o.n48"), nodesMap.view.size() * 3);
        MappedOutput outLeaves = mapOutput(dir.file("o.l48"), leavesMap.view.size() * 3);
        EXPECT_EQ(hashTree(nodesMap, leavesMap, kvsMap, outNodes, outLeaves, workers,
                           planFor(window < 3000, window))
                      .error,
                  want < 0 ? "" : entryPastEndMessage(leaves, want, kvs));
        release(outNodes, false);
        release(outLeaves, false);
      }
    }
    release(leavesMap);
  }
  release(kvsMap);
  release(nodesMap);
}

}  // namespace
}  // namespace merkfix::test
