// The test-data generator, run as a process and checked against records laid
// out by hand and hashes worked out here with OpenSSL alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix {
namespace {

using test::hex;
using test::readFile;
using test::runProgram;
using test::RunResult;
using test::TempDir;

std::string sha256(const std::string& s) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), len);
}

uint32_t u32At(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(s.at(off + i));
  return v;
}

uint64_t u64At(const std::string& s, size_t off) {
  return u32At(s, off) | uint64_t{u32At(s, off + 4)} << 32;
}

// Base-128, least significant group first. Callers double the signed values
// themselves (the zigzag form of a non-negative x is 2x).
std::string varint(uint64_t u) {
  std::string out;
  for (; u >= 0x80; u >>= 7) out += static_cast<char>(u | 0x80);
  return out + static_cast<char>(u);
}

struct Generated {
  RunResult run;
  std::string nodes, leaves, kvs, fullNodes, fullLeaves;
};

// Runs the generator with options and --full, and reads back all five files.
Generated generate(std::vector<std::string> args) {
  TempDir dir;
  args.insert(args.end(), {"--full", dir.file("n48"), dir.file("l48"), dir.file("n16"),
                           dir.file("l16"), dir.file("kvs")});
  Generated g;
  g.run = runProgram(MERKFIX_GEN_TREE, args);
  if (g.run.status == 0) {
    g.nodes = readFile(dir.file("n16"));
    g.leaves = readFile(dir.file("l16"));
    g.kvs = readFile(dir.file("kvs"));
    g.fullNodes = readFile(dir.file("n48"));
    g.fullLeaves = readFile(dir.file("l48"));
  }
  return g;
}

std::string leafHash(const Generated& g, uint32_t i) {
  const std::string rec = g.leaves.substr(16 * i, 16);
  const uint32_t keyLength = u32At(rec, 4);
  const uint64_t entry = u64At(rec, 8);
  const std::string key = g.kvs.substr(entry + 4, keyLength);
  const uint32_t valueLength = u32At(g.kvs, entry + 4 + keyLength);
  const std::string value = g.kvs.substr(entry + 8 + keyLength, valueLength);
  EXPECT_EQ(value.size(), valueLength) << "value of leaf " << i << " runs past the kvs file";
  return sha256(std::string("\x00\x02", 2) + varint(2 * uint64_t{u32At(rec, 0)}) +
                varint(keyLength) + key + "\x20" + sha256(value));
}

std::string branchHash(const Generated& g, uint32_t a, const std::string& left,
                       const std::string& right) {
  const std::string rec = g.nodes.substr(16 * a, 16);
  return sha256(varint(2 * uint64_t{static_cast<unsigned char>(rec[0])}) +
                varint(2 * uint64_t{u32At(rec, 8)}) + varint(2 * uint64_t{u32At(rec, 4)}) + "\x20" +
                left + "\x20" + right);
}

struct Fields {
  int height, pendingTrees, leafCount, rightFirstLeaf;
};

void expectBranch(const Generated& g, uint32_t a, const Fields& f) {
  SCOPED_TRACE("branch " + std::to_string(a));
  ASSERT_LE(16 * (a + 1), g.nodes.size());
  const std::string rec = g.nodes.substr(16 * a, 16);
  EXPECT_EQ(static_cast<unsigned char>(rec[0]), f.height);
  EXPECT_EQ(static_cast<unsigned char>(rec[1]), f.pendingTrees);
  EXPECT_EQ(rec.substr(2, 2), std::string(2, '\0'));
  EXPECT_EQ(u32At(rec, 8), static_cast<uint32_t>(f.leafCount));
  EXPECT_EQ(u32At(rec, 12), static_cast<uint32_t>(f.rightFirstLeaf));
}

TEST(GenTree, HandEncoderMatchesKnownVarints) {
  EXPECT_EQ(varint(2 * 63), "\x7e");
  EXPECT_EQ(varint(2 * 64), "\x80\x01");
  EXPECT_EQ(varint(2 * 8192), std::string("\x80\x80\x01"));
  EXPECT_EQ(varint(128), "\x80\x01");  // a 128-byte key's length prefix
}

// A child of a branch: a leaf index, or a branch index when negative (~index).
constexpr int B(int index) { return ~index; }

TEST(GenTree, SmallTreesMatchHandComputedRecordsAndHashes) {
  struct Row {
    Fields fields;
    int left, right;
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t leaves;
    std::vector<Row> branches;
  } cases[] = {
      {"empty tree: empty files, no ROOT line", {"--leaves", "0"}, 0, {}},
      {"one leaf: ROOT is its hash; 128-byte key (two-byte prefix), empty value, "
       "versions up to 2^32-1 (five-byte varints)",
       {"--leaves", "1", "--key", "128", "--value", "0", "--version-max", "4294967295"},
       1,
       {}},
      {"two leaves, multi-byte versions",
       {"--leaves", "2", "--version-max", "4294967295", "--seed", "7"},
       2,
       {{{1, 0, 2, 1}, 0, 1}}},
      {"left vine ((L0 L1) L2), unaligned entries",
       {"--leaves", "3", "--shape", "left", "--key", "1:40", "--value", "0:70"},
       3,
       {{{1, 0, 2, 1}, 0, 1}, {{2, 0, 3, 2}, B(0), 2}}},
      {"right vine (L0 (L1 L2))",
       {"--leaves", "3", "--shape", "right"},
       3,
       {{{1, 1, 2, 2}, 1, 2}, {{2, 0, 3, 1}, 0, B(0)}}},
      {"balanced 3 gives the left subtree the extra leaf; every leaf shares entry 0",
       {"--leaves", "3", "--shape", "balanced", "--share", "100"},
       3,
       {{{1, 0, 2, 1}, 0, 1}, {{2, 0, 3, 2}, B(0), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Generated g = generate(c.options);
    ASSERT_EQ(g.run.status, 0) << g.run.err;
    EXPECT_EQ(g.run.err, "");
    const uint32_t n = c.leaves;
    ASSERT_EQ(g.leaves.size(), 16 * n);
    ASSERT_EQ(g.nodes.size(), 16 * c.branches.size());
    ASSERT_EQ(g.fullLeaves.size(), 48 * n);
    ASSERT_EQ(g.fullNodes.size(), 48 * c.branches.size());

    std::vector<std::string> leafHashes, branchHashes;
    for (uint32_t i = 0; i < n; i++) {
      leafHashes.push_back(leafHash(g, i));
      EXPECT_EQ(g.fullLeaves.substr(48 * i, 48), g.leaves.substr(16 * i, 16) + leafHashes[i])
          << "leaf " << i;
    }
    for (uint32_t a = 0; a < c.branches.size(); a++) {
      const Row& r = c.branches[a];
      expectBranch(g, a, r.fields);
      auto child = [&](int x) { return x >= 0 ? leafHashes.at(x) : branchHashes.at(~x); };
      branchHashes.push_back(branchHash(g, a, child(r.left), child(r.right)));
      EXPECT_EQ(g.fullNodes.substr(48 * a, 48), g.nodes.substr(16 * a, 16) + branchHashes[a])
          << "branch " << a;
    }
    const std::string root = !branchHashes.empty() ? branchHashes.back()
                             : n == 1              ? leafHashes[0]
                                                   : "";
    EXPECT_EQ(g.run.out, root.empty() ? "" : "ROOT " + hex(root) + "\n");
  }
}

TEST(GenTree, SharedEntriesReuseTheFirstEntry) {
  const Generated g = generate({"--leaves", "5", "--share", "100", "--key", "1:40"});
  ASSERT_EQ(g.run.status, 0) << g.run.err;
  ASSERT_EQ(g.leaves.size(), 5 * 16u);
  const uint32_t keyLength = u32At(g.leaves, 4);
  EXPECT_EQ(g.kvs.size(), 8 + keyLength + u32At(g.kvs, 4 + keyLength));  // one entry only
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(u32At(g.leaves, 16 * i + 4), keyLength) << "leaf " << i;
    EXPECT_EQ(u64At(g.leaves, 16 * i + 8), 0u) << "leaf " << i;
  }
}

TEST(GenTree, BalancedSixteenLeaves) {
  const Generated g = generate({"--leaves", "16", "--shape", "balanced"});
  ASSERT_EQ(g.run.status, 0) << g.run.err;
  // Post-order: each group of four leaves, then the eight-leaf halves, then the root.
  const Fields want[] = {
      {1, 0, 2, 1},  {1, 1, 2, 3},  {2, 0, 4, 2},  {1, 1, 2, 5},  {1, 2, 2, 7},
      {2, 1, 4, 6},  {3, 0, 8, 4},  {1, 1, 2, 9},  {1, 2, 2, 11}, {2, 1, 4, 10},
      {1, 2, 2, 13}, {1, 3, 2, 15}, {2, 2, 4, 14}, {3, 1, 8, 12}, {4, 0, 16, 8},
  };
  ASSERT_EQ(g.nodes.size(), sizeof want / sizeof want[0] * 16);
  for (uint32_t a = 0; a < 15; a++) expectBranch(g, a, want[a]);
  EXPECT_EQ(g.run.out, "ROOT " + hex(g.fullNodes.substr(48 * 14 + 16, 32)) + "\n");

  // The leaves and kvs come from a stream of their own: the shape leaves them alone.
  const Generated other = generate({"--leaves", "16", "--shape", "random"});
  ASSERT_EQ(other.run.status, 0) << other.run.err;
  EXPECT_EQ(other.leaves, g.leaves);
  EXPECT_EQ(other.kvs, g.kvs);
}

TEST(GenTree, VinesUpToTheLimitOfPendingSubtrees) {
  // Left vine of 300: branch a joins the first a + 1 leaves with leaf a + 1; its
  // height a + 1 passes 255, so the stored byte wraps, and the hash uses the byte.
  {
    const Generated g = generate({"--leaves", "300", "--shape", "left"});
    ASSERT_EQ(g.run.status, 0) << g.run.err;
    ASSERT_EQ(g.nodes.size(), 299 * 16u);
    std::string h = leafHash(g, 0);
    for (int a = 0; a < 299; a++) {
      expectBranch(g, a, {(a + 1) & 0xFF, 0, a + 2, a + 1});
      h = branchHash(g, a, h, leafHash(g, a + 1));
    }
    EXPECT_EQ(g.run.out, "ROOT " + hex(h) + "\n");
  }
  // Right vine of 257: branch a covers leaves 255 - a through 256 and waits for
  // 255 - a subtrees on its left, the most a record can hold.
  {
    const Generated g = generate({"--leaves", "257", "--shape", "right"});
    ASSERT_EQ(g.run.status, 0) << g.run.err;
    ASSERT_EQ(g.nodes.size(), 256 * 16u);
    std::string h = leafHash(g, 256);
    for (int a = 0; a < 256; a++) {
      expectBranch(g, a, {(a + 1) & 0xFF, 255 - a, a + 2, 256 - a});
      h = branchHash(g, a, leafHash(g, 255 - a), h);
    }
    EXPECT_EQ(g.run.out, "ROOT " + hex(h) + "\n");
  }
  // One leaf more and the deepest branch would wait for 256 subtrees.
  {
    const Generated g = generate({"--leaves", "258", "--shape", "right"});
    EXPECT_EQ(g.run.status, 1);
    EXPECT_EQ(g.run.out, "");
    EXPECT_NE(g.run.err.find("more than 255 pending subtrees"), std::string::npos) << g.run.err;
  }
}

TEST(GenTree, RefusesBadCommandLines) {
  TempDir dir;
  const std::string n = dir.file("n"), l = dir.file("l"), k = dir.file("k");
  const std::vector<std::string> cases[] = {
      {"--leaves", "3", n, l},                          // an operand missing
      {n, l, k},                                        // no leaf count
      {"--leaves", "4294967296", n, l, k},              // more leaves than 32 bits index
      {"--leaves", "3x", n, l, k},                      // trailing junk
      {"--leaves", "3", "--shape", "zigzag", n, l, k},  // unknown shape
      {"--leaves", "3", "--key", "5:2", n, l, k},       // empty range
      {"--leaves", "3", "--share", "101", n, l, k},     // not a percentage
      {"--leaves", "3", "--version-max", "4294967296", n, l, k},
      {"--leaves", "3", "--colour", "red", n, l, k},     // unknown option
      {"--leaves", "3", "--full", n},                    // --full takes two paths
      {"--leaves", "3", dir.file("no/such/dir"), l, k},  // unwritable path
      {"--leaves", "3", "--full", dir.file("no/n48"), l, n, l, k},
      {"--leaves", "3", "--ascending", "--key", "7:9", n, l, k},   // no room for the counter
      {"--leaves", "3", "--ascending", "--share", "10", n, l, k},  // shared keys repeat
      {"--leaves", "3", "--changed", "1", n, l, k},                // a copy needs ascending keys
      {"--leaves", "3", "--ascending", "--removed", "2", "--inserted", "2", n, l, k},  // > leaves
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult r = runProgram(MERKFIX_GEN_TREE, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("gen_tree: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace merkfix
