// The prove mode without a verifier: the wire bytes of a three-leaf tree's
// proofs written out by hand, the ops that the proof format cannot carry,
// the hashes checked on the paths, its outputs, statuses and misuse.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "app/proof_steps.h"
#include "lookup_trees.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

RunResult prove(const TreeFiles& t, const std::string& out, const std::vector<std::string>& keys,
                bool json = false) {
  std::vector<std::string> args{"prove"};
  if (json) args.push_back("--json");
  args.insert(args.end(), {t.nodes, t.leaves, t.kvs, out});
  for (const std::string& k : keys) args.push_back(hex(k));
  return runTool(args);
}

std::string hashOf(const std::string& file, size_t record) {
  return readFile(file).substr(record * 48 + 16, 32);
}

std::string bytes(std::string_view pairs) {
  const std::vector<uint8_t> b = unhex(pairs);
  return std::string(b.begin(), b.end());
}

// ((L0 L1) L2) over a, b, c with values x, y, z, leaf versions 5, 6, 7 and
// branch version 7: branch 0 is (L0 L1), height 1; the root is branch 1,
// height 2.
TEST(Prove, WireBytesOfAThreeLeafTree) {
  TempDir dir;
  const TreeFiles t = handTree(dir, "t", {{"a", 5, "x"}, {"b", 6, "y"}, {"c", 7, "z"}});
  const std::string l0 = hashOf(t.leaves, 0), l1 = hashOf(t.leaves, 1), l2 = hashOf(t.leaves, 2);
  const std::string b0 = hashOf(t.nodes, 0), root = hashOf(t.nodes, 1);

  // The leaf op: hash SHA256 (08 01), prehash_value SHA256 (18 01), length
  // VAR_PROTO (20 01), prefix 00 02 varint(version) (2a 03 ...);
  // prehash_key NO_HASH is 0 and left out.
  const auto leafOp = [](const char* version) {
    return bytes("08 01 18 01 20 01 2a 03 00 02") + bytes(version);
  };
  // Leaf b: the right child of branch 0 (prefix 02 04 0e 20 <L0> 20, no
  // suffix), which is the left child of the root (prefix 04 06 0e 20,
  // suffix 20 <L2>).
  const std::string existB = bytes("0a 01 62 12 01 79 1a 0b") + leafOp("0c") +
                             bytes("22 29 08 01 12 25 02 04 0e 20") + l0 + bytes("20") +
                             bytes("22 2b 08 01 12 04 04 06 0e 20 1a 21 20") + l2;
  ASSERT_EQ(existB.size(), 0x6bu);
  // Leaf c: the right child of the root (prefix 04 06 0e 20 <B0> 20).
  const std::string existC = bytes("0a 01 63 12 01 7a 1a 0b") + leafOp("0e") +
                             bytes("22 29 08 01 12 25 04 06 0e 20") + b0 + bytes("20");
  ASSERT_EQ(existC.size(), 0x3eu);

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string proof;  // the CommitmentProof
  };
  const Case cases[] = {
      // exist (field 1)
      {"present", {"b"}, bytes("0a 6b") + existB},
      // nonexist (field 2): key 1, left 2, right 3
      {"between b and c",
       {"bb"},
       bytes("12 b1 01 0a 02 62 62 12 6b") + existB + bytes("1a 3e") + existC},
      // above every key: no right neighbour
      {"above c", {"d"}, bytes("12 43 0a 01 64 12 3e") + existC},
      // batch (field 3) of entries (field 1), each exist 1 or nonexist 2
      {"batch",
       {"c", "d"},
       bytes("1a 89 01 0a 40 0a 3e") + existC + bytes("0a 45 12 43 0a 01 64 12 3e") + existC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = prove(t, dir.file("proof"), c.keys);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(readFile(dir.file("proof"))), hex(c.proof));
    EXPECT_EQ(r.out.substr(r.out.rfind("ROOT ")), "ROOT " + hex(root) + "\n");
  }
  const RunResult r = prove(t, dir.file("proof"), {"b", "bb"});
  EXPECT_EQ(r.out, hex("b") + " 6 79\n" + hex("bb") + " -\nROOT " + hex(root) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProofSteps, WhatTheFormatCannotCarry) {
  const uint8_t hashes[64] = {};
  ics23::InnerOp op;
  struct Case {
    const char* name;
    Branch b;
    const char* why;  // null: carried
  };
  const Case cases[] = {
      // The longest own prefix that fits: 1 + 5 + 5 bytes of head and 20.
      {"height 63, 2^27 leaves and version 2^27", {63, 0, 1 << 27, 1 << 27, 1}, nullptr},
      {"height 64, 2^27 - 1 leaves", {64, 0, 1 << 27, (1 << 27) - 1, 1}, nullptr},
      {"height 255, version 2^27 - 1", {255, 0, (1 << 27) - 1, UINT32_MAX, 1}, nullptr},
      {"height 64, 2^27 leaves and version 2^27",
       {64, 0, 1 << 27, 1 << 27, 1},
       "префикс шага доказательства ICS-23 длиннее 12 байт"},
      {"height 0",
       {0, 0, 1, 2, 1},
       "высота 0: шаг доказательства ICS-23 начался бы с префикса листа 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool left : {true, false}) {
      const char* why = putInnerOp(c.b, left, hashes, &op);
      EXPECT_STREQ(why, c.why);
      if (why == nullptr) {
        // Each of these takes all 12 bytes of its own: the spec's edge.
        EXPECT_EQ(op.prefixLength, left ? 12 : 12 + 33);
        EXPECT_EQ(op.suffixLength, left ? 33 : 0);
      }
    }
  }
  EXPECT_STREQ(leafCannotCarry({}, Bytes(hashes, 1)),
               "пустой ключ, которого доказательство ICS-23 не несёт");
  EXPECT_STREQ(leafCannotCarry(Bytes(hashes, 1), {}),
               "пустое значение, которого доказательство ICS-23 не несёт");
  EXPECT_EQ(leafCannotCarry(Bytes(hashes, 1), Bytes(hashes, 1)), nullptr);
}

// Each fault ends the run with its ERROR line and status 1, and an
// existing output keeps its old content; get answers the same keys as usual
// where the records hold.
TEST(Prove, FaultsAndWhatCannotBeCarried) {
  struct Fault {
    const char* name;
    std::vector<LeafSpec> leaves;
    bool heightZero;  // branches of height 1 store 0
    std::function<void(const TreeFiles&)> apply;
    std::string key;
    std::function<std::string(const TreeFiles&)> err;
    bool getAnswers;  // get still answers the key
  };
  const auto none = [](const TreeFiles&) {};
  const Fault faults[] = {
      {"a sibling's stored hash", numberedLeaves(3), false,
       [](const TreeFiles& t) { patch(t.leaves, 1 * 48 + 20, "\x55"); }, "k0000",
       [](const TreeFiles& t) { return t.nodes + ": ветка 0: хранимый хеш не равен вычисленному"; },
       true},
      {"the stored hash of the leaf proven", numberedLeaves(3), false,
       [](const TreeFiles& t) { patch(t.leaves, 1 * 48 + 20, "\x55"); }, "k0001",
       [](const TreeFiles& t) { return t.leaves + ": лист 1: хранимый хеш не равен вычисленному"; },
       true},
      {"a value changed under its hash", numberedLeaves(3), false,
       [](const TreeFiles& t) { patch(t.kvs, readFile(t.kvs).size() - 1, "w"); }, "k0002",
       [](const TreeFiles& t) { return t.leaves + ": лист 2: хранимый хеш не равен вычисленному"; },
       true},
      {"a branch's stored hash", numberedLeaves(3), false,
       [](const TreeFiles& t) { patch(t.nodes, 0 * 48 + 40, "\x55"); },
       "k0002",  // its hash is the sibling of leaf 2's path
       [](const TreeFiles& t) { return t.nodes + ": ветка 1: хранимый хеш не равен вычисленному"; },
       true},
      {"the empty key of the leaf proven",
       {{"", 1, "x"}, {"b"}, {"c"}},
       false,
       none,
       "",
       [](const TreeFiles& t) {
         return t.leaves + ": лист 0: пустой ключ, которого доказательство ICS-23 не несёт";
       },
       true},
      {"the empty key of an absent key's neighbour",
       {{"", 1, "x"}, {"b"}, {"c"}},
       false,
       none,
       "a",
       [](const TreeFiles& t) {
         return t.leaves + ": лист 0: пустой ключ, которого доказательство ICS-23 не несёт";
       },
       false},
      {"an empty value",
       {{"a"}, {"b", 1, ""}, {"c"}},
       false,
       none,
       "b",
       [](const TreeFiles& t) {
         return t.leaves + ": лист 1: пустое значение, которого доказательство ICS-23 не несёт";
       },
       true},
      {"a stored height of 0, as heights that wrap give", numberedLeaves(3), true, none, "k0001",
       [](const TreeFiles& t) {
         return t.nodes +
                ": ветка 0: высота 0: шаг доказательства ICS-23 начался бы с префикса листа 0x00";
       },
       true},
      {"a branch record on the path only", numberedLeaves(8), false,
       [](const TreeFiles& t) { patch(t.nodes, 2 * 48 + 12, u32(0)); }, "k0003",
       [](const TreeFiles& t) { return t.nodes + ": ветка 2: rightFirstLeaf вне поддерева"; },
       false},
      {"an empty tree",
       {},
       false,
       none,
       "a",
       [](const TreeFiles& t) {
         return t.leaves + ": дерево пусто: нет корня, к которому вели бы доказательства";
       },
       false},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    BranchSpec branches;
    if (f.heightZero)
      branches.height = [](uint32_t h) { return static_cast<uint8_t>(h == 1 ? 0 : h); };
    const TreeFiles t = handTree(dir, "t", f.leaves, kBalanced, branches);
    f.apply(t);
    writeFile(dir.file("proof"), "old");
    const RunResult r = prove(t, dir.file("proof"), {f.key});
    EXPECT_TRUE(failedWith(r, "ERROR: " + f.err(t) + "\n"));
    EXPECT_EQ(readFile(dir.file("proof")), "old");
    const RunResult g = runTool({"get", t.nodes, t.leaves, t.kvs, hex(f.key)});
    if (f.getAnswers) {
      EXPECT_EQ(g.status, 0) << g.err;
    }
    // Another key whose path avoids the fault is proven.
    if (f.name == std::string("a sibling's stored hash")) {
      EXPECT_EQ(prove(t, dir.file("proof"), {"k0002"}).status, 0);
    }
  }
}

TEST(Prove, OutputsAndMisuse) {
  TempDir dir;
  const TreeFiles t = handTree(dir, "t", {{"a", 5, "x"}, {"b", 6, "y"}, {"c", 7, "z"}});
  // To standard output: the proof alone, the same bytes as in a file.
  RunResult r = prove(t, dir.file("p"), {"b", "q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult s = prove(t, "-", {"b", "q"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, readFile(dir.file("p")));
  // --json: one test vector a key, its own proof.
  r = prove(t, dir.file("v"), {"c", "q"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string root = hex(hashOf(t.nodes, 1));
  const std::string v = readFile(dir.file("v"));
  const std::regex vectors("\\{\"key\":\"63\",\"value\":\"7a\",\"root\":\"" + root +
                           "\",\"proof\":\"0a[0-9a-f]+\"\\}\n"
                           "\\{\"key\":\"71\",\"value\":\"\",\"root\":\"" +
                           root + "\",\"proof\":\"12[0-9a-f]+\"\\}\n");
  EXPECT_TRUE(std::regex_match(v, vectors)) << v;

  // A binary proof is refused on a terminal.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = startProgram(MERKFIX_BIN, {"prove", t.nodes, t.leaves, t.kvs, "-", "62"},
                                 Sink{slave}, Sink{.path = dir.file("err")});
  ::close(slave);
  EXPECT_EQ(exitCode(waitFor(pid)), 1);
  ::close(master);
  EXPECT_EQ(readFile(dir.file("err")),
            "ERROR: -: стандартный вывод — терминал, а не файл: перенаправьте его в файл "
            "или канал (> файл, | od -An -tx1)\n");

  // The output must not be an input.
  r = prove(t, t.kvs, {"62"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: "), std::string::npos);

  const std::string usage =
      "usage: merkfix prove [--json] <nodes48> <leaves48> <kvs> <out|-> <key>...\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"prove"},
                                             {"prove", t.nodes, t.leaves, t.kvs, "-"},
                                             {"prove", "--json", t.nodes, t.leaves, t.kvs, "-"}}) {
    r = runTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  r = runTool({"prove", t.nodes, t.leaves, t.kvs, "-", "6"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR: ключ 6: не шестнадцатеричный\n");
  r = runTool({"prove", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: merkfix prove ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace merkfix::test
