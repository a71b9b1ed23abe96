// The verify mode: valid trees of every shape verify with refill's root, single
// corruptions give their exact reports, malformed inputs their errors, and no
// run changes a file. The check in process, with worker counts and chunk
// sizes the machine may not have, finds the same records every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "base/bytes.h"
#include "io/fault_seam.h"
#include "testutil.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"

namespace merkfix::test {
namespace {

// The summary with its duration and worker count blanked.
std::string blanked(const std::string& out) {
  static const std::regex duration("всего [0-9]+\\.[0-9][0-9]s\n"),
      workers("\\| [1-9][0-9]* потоков \\|");
  return std::regex_replace(std::regex_replace(out, duration, "всего Xs\n"), workers,
                            "| W потоков |");
}

uint32_t u32At(const std::string& bytes, size_t at) {
  return readU32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

class VerifyTest : public ::testing::Test {
 protected:
  // Generates the stripped tree and the generator's own full files.
  void generate(const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--full", nodes, leaves, dir.file("n16"), dir.file("l16"), kvs});
    genTree(args);
  }

  RunResult verify(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {MERKFIX_BIN, "verify", nodes, leaves, kvs});
    const std::string program = args[0];
    args.erase(args.begin());
    return runProgram(program, args);
  }

  // The bytes of the three files.
  struct Files {
    std::string nodes, leaves, kvs;
  };
  Files snapshot() const { return Files{readFile(nodes), readFile(leaves), readFile(kvs)}; }
  void restore(const Files& f) const {
    writeFile(nodes, f.nodes);
    writeFile(leaves, f.leaves);
    writeFile(kvs, f.kvs);
  }

  // Runs verify and checks that it changed none of the three files.
  RunResult verifyUnchanged() {
    const Files before = snapshot();
    RunResult r = verify();
    EXPECT_TRUE(readFile(nodes) == before.nodes) << "nodes changed";
    EXPECT_TRUE(readFile(leaves) == before.leaves) << "leaves changed";
    EXPECT_TRUE(readFile(kvs) == before.kvs) << "kvs changed";
    return r;
  }

  // Changes byte `at` of a file by xor with mask.
  static void flip(const std::string& path, size_t at, uint8_t mask = 0x01) {
    std::string s = readFile(path);
    s[at] = static_cast<char>(s[at] ^ mask);
    writeFile(path, s);
  }
  static void setU32(const std::string& path, size_t at, uint32_t v) {
    std::string s = readFile(path);
    std::memcpy(&s[at], &v, 4);
    writeFile(path, s);
  }

  TempDir dir;
  const std::string nodes = dir.file("nodes48"), leaves = dir.file("leaves48"),
                    kvs = dir.file("kvs");
};

TEST_F(VerifyTest, ValidTreesVerifyWithRefillsRoot) {
  struct Shape {
    const char* name;
    std::vector<std::string> options;
  } shapes[] = {
      {"empty", {"--leaves", "0"}},
      {"one leaf", {"--leaves", "1"}},
      {"two leaves", {"--leaves", "2"}},
      {"left vine", {"--leaves", "600", "--shape", "left", "--seed", "3"}},
      {"right vine", {"--leaves", "257", "--shape", "right"}},
      {"balanced", {"--leaves", "1000", "--shape", "balanced"}},
      {"random mixed lengths",
       {"--leaves", "3000", "--key", "0:130", "--value", "0:200", "--seed", "7"}},
      // Messages ending at the edges of SHA-256 blocks.
      {"block edges", {"--leaves", "200", "--key", "8:12", "--value", "54:57", "--seed", "5"}},
      {"block edges 2", {"--leaves", "200", "--key", "20:30", "--value", "118:121"}},
      {"keys of 16 KiB", {"--leaves", "40", "--key", "16383:16384"}},
      {"large versions", {"--leaves", "300", "--version-max", "4294967295"}},
      {"shared entries", {"--leaves", "500", "--share", "40", "--seed", "9"}},
      // Keys streamed through the digest and long values hashed once for the
      // leaves that share them, beside short ones.
      {"lengths around the long ones",
       {"--leaves", "80", "--key", "65534:65537", "--value", "1022:1025", "--share", "30"}},
      // Several chunks of each kind, so that both processors take some.
      {"large random", {"--leaves", "40000", "--seed", "11"}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    generate(s.options);
    // verify reads what refill wrote, and must give refill's ROOT line.
    RunResult refill = runTool({"refill", dir.file("n16"), dir.file("l16"), kvs, nodes, leaves});
    ASSERT_EQ(refill.status, 0) << refill.err;
    const std::string root = refill.out.substr(refill.out.find('\n') + 1);
    const int64_t leafCount = readFile(leaves).size() / 48;
    const std::string summary = "verify: листья " + std::to_string(leafCount) + " | ветки " +
                                std::to_string(leafCount > 0 ? leafCount - 1 : 0) +
                                " | W потоков | всего Xs\n";

    RunResult all = verifyUnchanged();
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(blanked(all.out), summary + root);
    // One processor: the same output apart from the time and worker count.
    RunResult one = verify({MERKFIX_TASKSET, "-c", "0"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.out.find("| 1 потоков |"), std::string::npos) << one.out;
    EXPECT_EQ(blanked(one.out), blanked(all.out));
  }
}

// Balanced, 8 leaves: b0=(L0 L1) b1=(L2 L3) b2=(b0 b1) b3=(L4 L5) b4=(L6 L7)
// b5=(b3 b4) b6=(b2 b5). Leaves 4, 5 and 7 share one kv entry.
const std::vector<std::string> kSmallTree = {"--leaves", "8",   "--shape", "balanced",
                                             "--share",  "50",  "--seed",  "3",
                                             "--key",    "0:6", "--value", "1:12"};

TEST_F(VerifyTest, SingleCorruptionsAndTheirReports) {
  generate(kSmallTree);
  const Files good = snapshot();
  ASSERT_EQ(u32At(good.leaves, 48 * 4 + 8), u32At(good.leaves, 48 * 5 + 8));
  ASSERT_EQ(u32At(good.leaves, 48 * 4 + 8), u32At(good.leaves, 48 * 7 + 8));
  const size_t shared = u32At(good.leaves, 48 * 4 + 8);
  const size_t sharedValue = shared + 4 + u32At(good.leaves, 48 * 4 + 4) + 4;
  // Leaf 3's entry has a key as long as leaf 0's.
  ASSERT_EQ(u32At(good.leaves, 48 * 0 + 4), u32At(good.leaves, 48 * 3 + 4));
  const uint32_t other = u32At(good.leaves, 48 * 3 + 8);
  ASSERT_NE(other, u32At(good.leaves, 48 * 0 + 8));
  const std::string ok = verify().out;
  ASSERT_EQ(ok.rfind("verify: ", 0), 0u) << ok;

  struct Case {
    const char* name;
    std::function<void()> corrupt;
    std::string out, err;  // err empty: status 0 and the valid tree's output
  } cases[] = {
      {"a leaf hash byte: the leaf and its parent", [&] { flip(leaves, 48 * 3 + 16 + 7); },
       "MISMATCH leaf 3\nMISMATCH branch 1\n", "листьев 1, веток 1"},
      {"a branch hash byte: the branch and its parent", [&] { flip(nodes, 48 * 2 + 47, 0x80); },
       "MISMATCH branch 2\nMISMATCH branch 6\n", "листьев 0, веток 2"},
      {"the root's hash", [&] { flip(nodes, 48 * 6 + 16); }, "MISMATCH branch 6\n",
       "листьев 0, веток 1"},
      {"a leaf's version", [&] { flip(leaves, 48 * 6 + 0); }, "MISMATCH leaf 6\n",
       "листьев 1, веток 0"},
      {"a version's top byte", [&] { flip(leaves, 48 * 0 + 3, 0x80); }, "MISMATCH leaf 0\n",
       "листьев 1, веток 0"},
      {"a branch's version", [&] { flip(nodes, 48 * 4 + 4); }, "MISMATCH branch 4\n",
       "листьев 0, веток 1"},
      // The height is hashed as stored and never checked against the layout.
      {"a branch's height", [&] { flip(nodes, 48 * 5 + 0, 0x80); }, "MISMATCH branch 5\n",
       "листьев 0, веток 1"},
      {"another entry with a key as long", [&] { setU32(leaves, 48 * 0 + 8, other); },
       "MISMATCH leaf 0\n", "листьев 1, веток 0"},
      // The parents read the leaves' stored hashes, which are intact.
      {"a value byte of an entry three leaves share", [&] { flip(kvs, sharedValue); },
       "MISMATCH leaf 4\nMISMATCH leaf 5\nMISMATCH leaf 7\n", "листьев 3, веток 0"},
      {"the reserved bytes", [&] { setU32(nodes, 48 * 3, u32At(good.nodes, 48 * 3) ^ 0xffff0000); },
       ok, ""},
      {"an entry's skipped four bytes", [&] { setU32(kvs, shared, 0xdeadbeef); }, ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(good);
    c.corrupt();
    RunResult r = verifyUnchanged();
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(blanked(r.out), blanked(c.out));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "ERROR: хеши не совпадают: " + c.err + "\n");
    }
  }
}

// With a snapshot directory and a tree's name, the root must also be the one
// the snapshot's metadata file records for that tree, read as roots reads it.
TEST_F(VerifyTest, AgainstASnapshot) {
  generate(kSmallTree);
  const RunResult plain = verify();
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string root = plain.out.substr(plain.out.find("ROOT ") + 5, 64);
  const std::string rootBytes(reinterpret_cast<const char*>(unhex(root).data()), 32);
  const std::string other(32, '\x11');
  using namespace pb;  // the metadata builders
  const auto tree = [](const std::string& n, const std::string& h) {
    return entry(name(n) + rootRef(hash(h)));
  };
  const std::string snap = dir.file("snap"), metadata = snap + "/__metadata";
  ASSERT_EQ(::mkdir(snap.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string metadata;
    std::string err;  // empty: status 0 and verify's own output
  } cases[] = {
      {"recorded among others, in a later root set",
       rootSet(num(1, 4) + tree("s", other)) + rootSet(num(1, 5) + tree("t", rootBytes)), ""},
      {"recorded twice with the same root", rootSet(tree("t", rootBytes) + tree("t", rootBytes)),
       ""},
      {"the last root reference of the entry counts",
       rootSet(entry(name("t") + rootRef(hash(other)) + rootRef(hash(rootBytes)))), ""},
      {"no such tree", rootSet(tree("s", rootBytes) + tree("tt", rootBytes)),
       metadata + ": нет дерева t"},
      {"named twice with different roots",
       rootSet(tree("t", rootBytes)) + rootSet(tree("t", other)),
       metadata + ": дерево t записано дважды с разными корнями " + root + " и " + hex(other)},
      {"another root", rootSet(tree("t", other)),
       metadata + ": для дерева t записан корень " + hex(other) + ", а корень файлов " + root},
      {"no root recorded", rootSet(entry(name("t"))),
       metadata + ": для дерева t корень не записан, а корень файлов " + root},
      {"malformed metadata", rootSet(tree("t", rootBytes)) + "\x1b", "wire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(metadata, c.metadata);
    const RunResult r = runTool({"verify", nodes, leaves, kvs, snap, "t"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(blanked(r.out), blanked(plain.out));
      EXPECT_EQ(r.err, "");
    } else if (c.err == "wire") {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    } else {
      EXPECT_TRUE(failedWith(r, "ERROR: " + c.err + "\n"));
    }
  }
  // A missing snapshot is named; operands after the tree's name are ignored.
  EXPECT_TRUE(
      failedWith(runTool({"verify", nodes, leaves, kvs, dir.file("none"), "t"}),
                 "ERROR: open " + dir.file("none") + "/__metadata: No such file or directory\n"));
  writeFile(metadata, rootSet(tree("t", rootBytes)));
  EXPECT_EQ(runTool({"verify", nodes, leaves, kvs, snap, "t", "extra"}).status, 0);
  // A mismatched hash is reported as without the snapshot.
  flip(leaves, 48 * 3 + 16 + 7);
  const RunResult bad = runTool({"verify", nodes, leaves, kvs, snap, "t"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "MISMATCH leaf 3\nMISMATCH branch 1\n");

  // An empty tree has no root: only an entry without a hash matches it.
  writeFile(nodes, "");
  writeFile(leaves, "");
  writeFile(metadata, rootSet(entry(name("t"))));
  EXPECT_EQ(runTool({"verify", nodes, leaves, kvs, snap, "t"}).status, 0);
  writeFile(metadata, rootSet(tree("t", other)));
  EXPECT_TRUE(failedWith(runTool({"verify", nodes, leaves, kvs, snap, "t"}),
                         "ERROR: " + metadata + ": для дерева t записан корень " + hex(other) +
                             ", а дерево файлов пусто\n"));
}

TEST_F(VerifyTest, OnlyTheFirstHundredOfEachKindAreListed) {
  // Versions changed: each record mismatches alone, its parent reads the
  // stored hash, which is intact.
  generate({"--leaves", "400", "--shape", "random", "--seed", "4"});
  std::string n = readFile(nodes), l = readFile(leaves);
  std::string want;
  for (int i = 399; i >= 250; --i) l[48 * i] ^= 1;       // 150 leaves: 250 .. 399
  for (int b = 0; b < 101; ++b) n[48 * b * 3 + 4] ^= 1;  // 101 branches: 0, 3 .. 300
  writeFile(nodes, n);
  writeFile(leaves, l);
  for (int i = 250; i < 350; ++i) want += "MISMATCH leaf " + std::to_string(i) + "\n";
  for (int b = 0; b < 100; ++b) want += "MISMATCH branch " + std::to_string(3 * b) + "\n";
  RunResult r = verifyUnchanged();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "ERROR: хеши не совпадают: листьев 150, веток 101\n");
}

TEST_F(VerifyTest, MalformedInputs) {
  generate(kSmallTree);
  const Files good = snapshot();
  const std::string entryPastEnd = ": запись kv за концом файла " + kvs;
  const uint32_t kvsSize = good.kvs.size();
  struct Case {
    const char* name;
    std::function<void()> corrupt;
    std::string err;
  } cases[] = {
      // The file and its size are named, as strip names them.
      {"nodes of 47 bytes", [&] { writeFile(nodes, std::string(47, 0)); },
       nodes + ": размер 47 не кратен 48"},
      {"leaves one byte longer", [&] { writeFile(leaves, good.leaves + "x"); },
       leaves + ": размер 385 не кратен 48"},
      {"three and three",
       [&] {
         writeFile(nodes, good.nodes.substr(0, 144));
         writeFile(leaves, good.leaves.substr(0, 144));
       },
       "несогласованно: веток 3, листьев 3"},
      {"two leaves, no branch",
       [&] {
         writeFile(nodes, "");
         writeFile(leaves, good.leaves.substr(0, 96));
       },
       "несогласованно: веток 0, листьев 2"},
      {"branches without leaves", [&] { writeFile(leaves, ""); },
       "несогласованно: веток 7, листьев 0"},
      {"leaf count 0", [&] { setU32(nodes, 48 * 0 + 8, 0); },
       nodes + ": ветка 0: меньше двух листьев"},
      {"leaves past the leaves file", [&] { setU32(nodes, 48 * 6 + 8, 0xffffffff); },
       nodes + ": ветка 6: листья вне файла листьев"},
      {"a right child that is a branch at branch 0", [&] { setU32(nodes, 48 * 0 + 12, 0); },
       nodes + ": ветка 0: rightFirstLeaf вне поддерева"},
      // b5 claims six leaves: its range would overlap b2's subtree.
      {"overlapping ranges", [&] { setU32(nodes, 48 * 5 + 8, 6); },
       nodes + ": ветка 5: левый потомок вне поддерева"},
      {"the first of two faulty branches",
       [&] {
         setU32(nodes, 48 * 4 + 8, 1);
         setU32(nodes, 48 * 1 + 8, 1);
       },
       nodes + ": ветка 1: меньше двух листьев"},
      {"a faulty branch and a mismatch",
       [&] {
         flip(leaves, 48 * 0 + 16);
         setU32(nodes, 48 * 3 + 8, 1);
       },
       nodes + ": ветка 3: меньше двух листьев"},
      {"entry offset past the end", [&] { setU32(leaves, 48 * 3 + 8, kvsSize + 1); },
       leaves + ": лист 3" + entryPastEnd},
      {"entry at the very end", [&] { setU32(leaves, 48 * 0 + 8, kvsSize); },
       leaves + ": лист 0" + entryPastEnd},
      {"key length 2^32-1", [&] { setU32(leaves, 48 * 5 + 4, 0xffffffff); },
       leaves + ": лист 5" + entryPastEnd},
      {"the smallest of two bad entries",
       [&] {
         setU32(leaves, 48 * 6 + 8, kvsSize);
         setU32(leaves, 48 * 2 + 8, kvsSize);
       },
       leaves + ": лист 2" + entryPastEnd},
      {"a bad entry and a mismatch",
       [&] {
         flip(nodes, 48 * 0 + 16);
         setU32(leaves, 48 * 7 + 8, kvsSize);
       },
       leaves + ": лист 7" + entryPastEnd},
      {"a bad entry and a faulty branch",
       [&] {
         setU32(leaves, 48 * 1 + 8, kvsSize);
         setU32(nodes, 48 * 6 + 12, 100);
       },
       nodes + ": ветка 6: rightFirstLeaf вне поддерева"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(good);
    c.corrupt();
    EXPECT_TRUE(failedWith(verifyUnchanged(), "ERROR: " + c.err + "\n"));
  }
}

TEST_F(VerifyTest, MoreLeavesThanBranchRecordsCanName) {
  if (kUnderEmulator) GTEST_SKIP() << "under an emulator: it cannot map a file of 192 GiB";
  // Sparse files: 2^32 leaves and one branch fewer, refused before any read.
  const uint64_t leafCount = uint64_t{1} << 32;
  writeFile(kvs, "");
  writeFile(nodes, "");
  writeFile(leaves, "");
  if (::truncate(nodes.c_str(), 48 * (leafCount - 1)) != 0 ||
      ::truncate(leaves.c_str(), 48 * leafCount) != 0) {
    GTEST_SKIP() << "the temporary file system refuses sparse files of 192 GiB";
  }
  EXPECT_TRUE(
      failedWith(verify(), "ERROR: " + leaves + ": листьев 4294967296, больше 4294967295\n"));
}

// The check in process on the files as they stand now.
StoredHashCheck checkFiles(const std::string& nodes, const std::string& leaves,
                           const std::string& kvs, int workers, int64_t chunk) {
  MappedInput n = mapInput(nodes), l = mapInput(leaves), k = mapInput(kvs);
  StoredHashCheck got = checkStoredHashes({n.view, l.view, k.view}, workers, chunk);
  release(k);
  release(l);
  release(n);
  return got;
}

// Corrupted hashes and versions all over a larger tree are found alike for
// every worker count and chunk size; the records that must mismatch are worked
// out here from the tree's structure.
TEST_F(VerifyTest, FindingsDoNotDependOnWorkersOrChunks) {
  generate({"--leaves", "3000", "--key", "0:40", "--value", "0:100", "--share", "20"});
  std::string n = readFile(nodes), l = readFile(leaves);
  const int64_t leafCount = 3000, branchCount = 2999;
  std::set<int64_t> wantLeaves, wantBranches, badLeafHash, badBranchHash;
  for (int64_t i = 3; i < leafCount; i += 19) {
    l[48 * i + 16 + i % 32] ^= 1;
    badLeafHash.insert(i);
  }
  for (int64_t i = 5; i < leafCount; i += 23) {
    l[48 * i] ^= 2;  // the version: this leaf alone
    wantLeaves.insert(i);
  }
  for (int64_t b = 2; b < branchCount; b += 17) {
    n[48 * b + 47] ^= 1;
    badBranchHash.insert(b);
  }
  for (int64_t b = 0; b < branchCount; b += 29) {
    n[48 * b + 4] ^= 4;  // the version: this branch alone
    wantBranches.insert(b);
  }
  wantLeaves.insert(badLeafHash.begin(), badLeafHash.end());
  // A damaged hash is reported for its record and for the parent that reads it.
  const Bytes nodesView(reinterpret_cast<const uint8_t*>(n.data()), n.size());
  for (int64_t b = 0; b < branchCount; ++b) {
    const Children c = children(readBranch(nodesView, b, kFullSize), b);
    if (badBranchHash.count(b) || (c.leftIsLeaf ? badLeafHash : badBranchHash).count(c.left) ||
        (c.rightIsLeaf ? badLeafHash : badBranchHash).count(c.right)) {
      wantBranches.insert(b);
    }
  }
  writeFile(nodes, n);
  writeFile(leaves, l);
  auto firstHundred = [](const std::set<int64_t>& s) {
    std::vector<int64_t> v(s.begin(), s.end());
    v.resize(std::min<size_t>(v.size(), 100));
    return v;
  };
  ASSERT_GT(wantLeaves.size(), 100u);
  ASSERT_GT(wantBranches.size(), 100u);

  for (int workers : {1, 2, 3, 8}) {
    for (int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{256}, kCheckChunk}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, chunks of " + std::to_string(chunk));
      const StoredHashCheck got = checkFiles(nodes, leaves, kvs, workers, chunk);
      EXPECT_EQ(got.failure, "");
      EXPECT_EQ(got.layout.branch, -1);
      EXPECT_EQ(got.entryPastEnd, -1);
      EXPECT_EQ(got.leaves.count, static_cast<int64_t>(wantLeaves.size()));
      EXPECT_EQ(got.leaves.first, firstHundred(wantLeaves));
      EXPECT_EQ(got.branches.count, static_cast<int64_t>(wantBranches.size()));
      EXPECT_EQ(got.branches.first, firstHundred(wantBranches));
    }
  }

  // Input faults far apart: the smallest of each kind, whoever finds it.
  setU32(nodes, 48 * 2500 + 8, 1);
  setU32(nodes, 48 * 900 + 8, 0);
  setU32(leaves, 48 * 2800 + 8, 0xffffffff);
  setU32(leaves, 48 * 1200 + 8, 0xffffffff);
  for (int workers : {1, 2, 3, 8}) {
    for (int64_t chunk : {int64_t{1}, int64_t{256}, kCheckChunk}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, chunks of " + std::to_string(chunk));
      const StoredHashCheck got = checkFiles(nodes, leaves, kvs, workers, chunk);
      EXPECT_EQ(got.layout.branch, 900);
      EXPECT_STREQ(got.layout.what, "меньше двух листьев");
      EXPECT_EQ(got.entryPastEnd, 1200);
    }
  }
}

// Long keys put 16 MiB of kvs behind the cursor within a few chunks, so that
// the pages of all three files are taken out of the page tables during the
// run; leaves that share an earlier entry read its pages again. The findings
// are exact whatever the worker count, and no file changes.
TEST_F(VerifyTest, PagesHandedBackDuringTheRunAreReadAgain) {
  generate({"--leaves", "1000", "--key", "30000:40000", "--share", "30", "--seed", "4"});
  ASSERT_GT(readFile(kvs).size(), size_t{20} << 20);
  flip(leaves, 48 * 40);  // versions: each leaf alone mismatches
  flip(leaves, 48 * 610);
  flip(leaves, 48 * 999);
  const Files before = snapshot();
  for (int workers : {1, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const StoredHashCheck got = checkFiles(nodes, leaves, kvs, workers, 8);
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.entryPastEnd, -1);
    EXPECT_EQ(got.leaves.first, (std::vector<int64_t>{40, 610, 999}));
    EXPECT_EQ(got.branches.count, 0);
  }
  EXPECT_TRUE(readFile(nodes) == before.nodes && readFile(leaves) == before.leaves &&
              readFile(kvs) == before.kvs);
}

// The file and record that the hook below rewrites, and the two forms it
// alternates between: each read of the record through the mapping sees the
// other form, as when another process keeps rewriting it in place.
struct Rewriting {
  const uint8_t* view = nullptr;
  int fd = -1;
  int64_t record = -1;
  uint8_t forms[2][kStrippedSize];
  int next = 0;
};
Rewriting gRewriting;

void rewriteOnRead(Bytes view, int64_t index) {
  Rewriting& r = gRewriting;
  if (view.data() != r.view || index != r.record) return;
  const ssize_t n = ::pwrite(r.fd, r.forms[r.next], kStrippedSize, index * kFullSize);
  ASSERT_EQ(n, static_cast<ssize_t>(kStrippedSize));
  r.next ^= 1;
}

// A branch record that flips between its valid form and one that names a
// left child far past the end of the nodes file, on every read through the
// mapping: a record read once is either checked and hashed as valid, or
// found faulty with its reason; never checked in one form and hashed in the
// other. Every run ends as a valid tree, or with a layout fault and its
// reason: status 0, or 1 with an ERROR line.
TEST_F(VerifyTest, ARecordRewrittenBetweenReadsIsCheckedAndHashedAsReadOnce) {
  generate({"--leaves", "64", "--seed", "6"});
  const std::string good = readFile(nodes);
  const int64_t branchCount = 63;
  MappedInput n = mapInput(nodes), l = mapInput(leaves), k = mapInput(kvs);
  const int fd = ::open(nodes.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  watchSeamRecordReads(rewriteOnRead);
  int faults = 0, clean = 0;
  for (int64_t target = 0; target < branchCount; ++target) {
    for (int64_t chunk : {int64_t{1}, int64_t{7}, kCheckChunk}) {
      for (int start : {0, 1}) {
        SCOPED_TRACE("branch " + std::to_string(target) + ", chunks of " + std::to_string(chunk) +
                     ", form " + std::to_string(start) + " first");
        Rewriting& r = gRewriting;
        r = Rewriting{n.view.data(), fd, target, {}, start};
        std::memcpy(r.forms[0], good.data() + target * kFullSize, kStrippedSize);
        std::memcpy(r.forms[1], r.forms[0], kStrippedSize);
        const uint32_t far = 0x80000000u;  // a left child 2^31 branches on
        std::memcpy(r.forms[1] + 12, &far, 4);
        ASSERT_EQ(::pwrite(fd, r.forms[start ^ 1], kStrippedSize, target * kFullSize),
                  static_cast<ssize_t>(kStrippedSize));
        const StoredHashCheck got = checkStoredHashes({n.view, l.view, k.view}, 1, chunk);
        EXPECT_EQ(got.failure, "");
        EXPECT_EQ(got.entryPastEnd, -1);
        if (got.layout.branch >= 0) {
          ++faults;
          EXPECT_EQ(got.layout.branch, target);
          EXPECT_STREQ(got.layout.what, "rightFirstLeaf вне поддерева");
        } else {
          ++clean;
          EXPECT_EQ(got.leaves.count, 0);
          EXPECT_EQ(got.branches.count, 0);
        }
      }
    }
    // The runs leave the record in either form; the next target starts from a valid tree.
    ASSERT_EQ(::pwrite(fd, good.data() + target * kFullSize, kStrippedSize, target * kFullSize),
              static_cast<ssize_t>(kStrippedSize));
  }
  watchSeamRecordReads(nullptr);
  ::close(fd);
  // Both outcomes occur: the record was read in each form.
  EXPECT_GT(faults, 0);
  EXPECT_GT(clean, 0);
  release(k);
  release(l);
  release(n);
}

}  // namespace
}  // namespace merkfix::test
