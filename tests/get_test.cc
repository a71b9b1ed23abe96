// The get mode: its answers against every leaf read plainly on generated
// trees of every shape (also a batch large enough to be shared out among
// threads), its statuses and misuse, and the faults that only the records
// on a key's path show.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lookup_trees.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

RunResult get(const TreeFiles& t, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"get", t.nodes, t.leaves, t.kvs};
  for (const std::string& k : keys) args.push_back(hex(k));
  return runTool(args);
}

// Keys around every leaf's: its own, just above it (between it and the
// next), cut short (just below it), one below the smallest and one above the
// greatest, the empty key, and random ones.
std::vector<std::string> probes(const std::map<std::string, LeafHeld>& leaves, uint32_t seed) {
  std::vector<std::string> keys{"", std::string(1, '\0'), std::string(40, '\xff')};
  for (const auto& [key, held] : leaves) {
    keys.push_back(key);
    keys.push_back(key + '\0');
    keys.push_back(key.substr(0, key.size() - 1));
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 20; ++i) {
    std::string k(8 + rng() % 8, '\0');
    for (char& c : k) c = static_cast<char>(rng() % 4);  // near the counters' front
    keys.push_back(k);
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

TEST(Get, AgreesWithEveryLeaf) {
  TempDir dir;
  struct Case {
    const char* shape;
    int leaves;
  };
  const Case cases[] = {{"random", 1},   {"random", 2},    {"left", 3},  {"right", 3},
                        {"random", 57},  {"balanced", 64}, {"left", 40}, {"right", 40},
                        {"random", 300}, {"balanced", 129}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.leaves));
    const TreeFiles t =
        generated(dir, "t",
                  {"--leaves", std::to_string(c.leaves), "--shape", c.shape, "--seed",
                   std::to_string(++seed), "--key", "8:24", "--value", "0:20"});
    const auto leaves = everyLeaf(t);
    const std::vector<std::string> keys = probes(leaves, seed);
    std::string expected;
    for (const std::string& k : keys) expected += referenceLine(leaves, k);
    const RunResult r = get(t, keys);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);  // some probes are always absent
  }
}

// Enough distinct keys for the lookup to be shared out among threads, each
// part descending from the root by itself: the same answers in the order given.
TEST(Get, LargeBatchOnThreads) {
  TempDir dir;
  const TreeFiles t = generated(dir, "t", {"--leaves", "3000", "--seed", "9", "--key", "8:16"});
  const auto leaves = everyLeaf(t);
  std::vector<std::string> keys = probes(leaves, 9);
  ASSERT_GT(keys.size(), 4096u * 2);
  keys.push_back(keys.front());  // a key asked twice gets two lines
  std::string expected;
  for (const std::string& k : keys) expected += referenceLine(leaves, k);
  const RunResult r = get(t, keys);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 1);

  std::vector<std::string> present;
  for (const auto& [key, held] : leaves) present.push_back(key);
  EXPECT_EQ(get(t, present).status, 0);
}

TEST(Get, StatusesAndMisuse) {
  TempDir dir;
  const TreeFiles t = handTree(dir, "t", {{"a", 5, "x"}, {"b", 64, ""}, {"c", 1, "zz"}});
  RunResult r = get(t, {"a", "b"});
  EXPECT_EQ(r.out, "61 5 78\n62 64 \n");  // an empty value: nothing after the blank
  EXPECT_EQ(r.status, 0);
  r = runTool({"get", t.nodes, t.leaves, t.kvs, "61", "6A", "", "63"});
  EXPECT_EQ(r.out, "61 5 78\n6a -\n -\n63 1 7a7a\n");  // either case of hex
  EXPECT_EQ(r.status, 1);

  // Keys on standard input, one a line, among the operands.
  writeFile(dir.file("keys"), "63\n\n6a\n");
  r = runProgram("/bin/sh", {"-c", std::string(MERKFIX_BIN) + " get " + t.nodes + " " + t.leaves +
                                       " " + t.kvs + " 61 - 62 - < " + dir.file("keys")});
  EXPECT_EQ(r.out, "61 5 78\n63 1 7a7a\n -\n6a -\n62 64 \n");
  EXPECT_EQ(r.status, 1);
  writeFile(dir.file("keys"), "63\nxy\n");
  r = runProgram("/bin/sh", {"-c", std::string(MERKFIX_BIN) + " get " + t.nodes + " " + t.leaves +
                                       " " + t.kvs + " - < " + dir.file("keys")});
  EXPECT_EQ(r.err, "ERROR: ключ xy: не шестнадцатеричный\n");
  EXPECT_EQ(r.status, 2);

  const TreeFiles empty = handTree(dir, "e", {});
  r = get(empty, {"", "a"});
  EXPECT_EQ(r.out, " -\n61 -\n");
  EXPECT_EQ(r.status, 1);

  const std::string usage = "usage: merkfix get <nodes48> <leaves48> <kvs> <key>...\n";
  struct Misuse {
    std::vector<std::string> args;
    std::string err;
  };
  const Misuse misuses[] = {
      {{"get", t.nodes, t.leaves, t.kvs}, usage},  // no key
      {{"get"}, usage},
      {{"get", t.nodes, t.leaves, t.kvs, "61", "6"}, "ERROR: ключ 6: не шестнадцатеричный\n"},
      {{"get", t.nodes, t.leaves, t.kvs, "zz"}, "ERROR: ключ zz: не шестнадцатеричный\n"},
  };
  for (const Misuse& m : misuses) {
    SCOPED_TRACE(m.args.size());
    r = runTool(m.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, m.err);
  }
  r = runTool({"get", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: merkfix get ", 0), 0u) << r.out;

  // Trouble is 2, not the 1 of an absent key.
  r = runTool({"get", dir.file("missing"), t.leaves, t.kvs, "61"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR: open " + dir.file("missing") + ": No such file or directory\n");
  r = runTool({"get", t.leaves, t.nodes, t.kvs, "61"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR: несогласованно: веток 3, листьев 2\n");
}

// A balanced tree of k0000..k0007: branches (0 1)=0, (2 3)=1, (0..3)=2,
// (4 5)=3, (6 7)=4, (4..7)=5, the root 6. The key k0003 goes down the left
// half (the root, branches 2 and 1; the keys of leaves 4, 2 and 3 split
// them), k0005 down the right: each fault below lies on the first path only.
TEST(Get, FaultsOnThePathOnly) {
  struct Fault {
    const char* name;
    std::function<void(const TreeFiles&)> apply;
    std::function<std::string(const TreeFiles&)> err;
  };
  const Fault faults[] = {
      {"a branch's rightFirstLeaf outside its leaves",
       [](const TreeFiles& t) { patch(t.nodes, 2 * 48 + 12, u32(0)); },
       [](const TreeFiles& t) { return t.nodes + ": ветка 2: rightFirstLeaf вне поддерева"; }},
      // Branch 1 is the child that k0003 goes into; its sibling, branch 0,
      // is not read.
      {"the leaf count of the child taken",
       [](const TreeFiles& t) { patch(t.nodes, 1 * 48 + 8, u32(3)); },
       [](const TreeFiles& t) { return t.nodes + ": ветка 2: правый потомок вне поддерева"; }},
      {"the kv entry of a leaf that splits a branch",
       [](const TreeFiles& t) { patch(t.leaves, 2 * 48 + 8, std::string(8, '\x7f')); },
       [](const TreeFiles& t) {
         return t.leaves + ": лист 2: запись kv за концом файла " + t.kvs;
       }},
      {"a splitting key above its right bound",
       [](const TreeFiles& t) {
         const std::string kv = readFile(t.kvs);
         patch(t.kvs, kv.find("k0002"), "k0009");
       },
       [](const TreeFiles& t) { return t.leaves + ": лист 4: ключ не больше ключа листа 2"; }},
      {"a splitting key below its left bound",
       [](const TreeFiles& t) {
         const std::string kv = readFile(t.kvs);
         patch(t.kvs, kv.find("k0003"), "k0001");
       },
       [](const TreeFiles& t) { return t.leaves + ": лист 3: ключ не больше ключа листа 2"; }},
  };
  {
    // The child a key does not go into is neither read nor checked by get;
    // prove reads it for its hash and checks it.
    TempDir dir;
    const TreeFiles t = handTree(dir, "t", numberedLeaves(8));
    patch(t.nodes, 0 * 48 + 8, u32(3));  // branch 0, the sibling of k0003's branch 1
    EXPECT_EQ(get(t, {"k0003"}).status, 0);
    EXPECT_TRUE(
        failedWith(runTool({"prove", t.nodes, t.leaves, t.kvs, dir.file("p"), hex("k0003")}),
                   "ERROR: " + t.nodes + ": ветка 2: левый потомок вне поддерева\n"));
  }
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const TreeFiles t = handTree(dir, "t", numberedLeaves(8));
    f.apply(t);
    RunResult r = get(t, {"k0005"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hex("k0005") + " 1 76\n");
    r = get(t, {"k0005", "k0003"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: " + f.err(t) + "\n");
  }
}

}  // namespace
}  // namespace merkfix::test
