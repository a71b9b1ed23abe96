// prove's proofs checked by the ICS-23 reference library for JavaScript
// (tests/ics23/verify.js under Node.js): generated trees of every shape with
// present keys and absent ones at both ends and between neighbours, trees of
// one and two leaves, keys of 0 and 16384 bytes, versions at the varints'
// edges, batches; and the library shown to refuse a wrong value, another
// root and every flipped byte of a proof, so that its yes means something.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lookup_trees.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// Why the verifier cannot run here, or empty. Under CI (CI set in the
// environment) it must run: the test fails instead of skipping.
std::string verifierMissing() {
  if (std::string(MERKFIX_NODE).empty()) {
    return "Node.js (node) was not found when the build was configured: install it (Debian: "
           "apt-get install nodejs npm), then run npm ci in tests/ics23 and configure again";
  }
  if (::access(MERKFIX_ICS23_DIR "/node_modules/@confio/ics23/package.json", R_OK) != 0) {
    return "the ICS-23 library is not installed: run npm ci in tests/ics23";
  }
  return "";
}

#define REQUIRE_VERIFIER()                                                              \
  do {                                                                                  \
    const std::string missing = verifierMissing();                                      \
    if (!missing.empty()) {                                                             \
      if (std::getenv("CI") != nullptr) FAIL() << "CI must run this test: " << missing; \
      GTEST_SKIP() << missing;                                                          \
    }                                                                                   \
  } while (false)

// The verifier's verdict on each line of `lines` (vectors), or on each key
// line of a batch proof's lines.
std::vector<std::string> verdicts(const TempDir& dir, const std::string& lines,
                                  const std::string& batchProof = "") {
  writeFile(dir.file("lines"), lines);
  std::vector<std::string> args{MERKFIX_ICS23_DIR "/verify.js"};
  if (batchProof.empty()) {
    args.insert(args.end(), {"vectors", dir.file("lines")});
  } else {
    args.insert(args.end(), {"batch", batchProof, dir.file("lines")});
  }
  const RunResult r = runProgram(MERKFIX_NODE, args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> keyArgs(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& k : keys) out.push_back(hex(k));
  return out;
}

// The test vectors of keys, one a line, from prove --json.
std::string vectorsOf(const TempDir& dir, const TreeFiles& t,
                      const std::vector<std::string>& keys) {
  std::vector<std::string> args{"prove", "--json", t.nodes, t.leaves, t.kvs, dir.file("v")};
  const std::vector<std::string> k = keyArgs(keys);
  args.insert(args.end(), k.begin(), k.end());
  const RunResult r = runTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(dir.file("v"));
}

// Every key's vector and the batch of all of them are accepted.
void expectAccepted(const TempDir& dir, const TreeFiles& t, const std::vector<std::string>& keys) {
  const std::vector<std::string> one = verdicts(dir, vectorsOf(dir, t, keys));
  ASSERT_EQ(one.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(one[i], "accepted") << "key " << hex(keys[i]);
  }
  std::vector<std::string> args{"prove", t.nodes, t.leaves, t.kvs, dir.file("batch")};
  const std::vector<std::string> k = keyArgs(keys);
  args.insert(args.end(), k.begin(), k.end());
  const RunResult r = runTool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> all = verdicts(dir, r.out, dir.file("batch"));
  ASSERT_EQ(all.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(all[i], "accepted") << "batch, key " << hex(keys[i]);
  }
}

// Present keys, absent ones below the smallest, above the greatest and
// between every pair of neighbours, and a few random ones.
std::vector<std::string> probes(const std::map<std::string, LeafHeld>& leaves, uint32_t seed) {
  std::vector<std::string> keys{std::string(1, '\0'), std::string(40, '\xff')};
  for (const auto& [key, held] : leaves) {
    keys.push_back(key);
    keys.push_back(key + '\x01');
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 10; ++i) {
    std::string k(8 + rng() % 8, '\0');
    for (char& c : k) c = static_cast<char>(rng() % 3);
    keys.push_back(k);
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

TEST(Ics23, GeneratedTreesOfEveryShape) {
  REQUIRE_VERIFIER();
  TempDir dir;
  struct Case {
    const char* shape;
    int leaves;
  };
  const Case cases[] = {{"random", 1},   {"random", 2},    {"left", 3},  {"right", 3},
                        {"random", 60},  {"balanced", 33}, {"left", 40}, {"right", 40},
                        {"random", 250}, {"balanced", 64}};
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.leaves));
    const TreeFiles t = generated(
        dir, "t",
        {"--leaves", std::to_string(c.leaves), "--shape", c.shape, "--seed", std::to_string(++seed),
         "--key", "8:40", "--value", "1:70", "--version-max", "4294967295"});
    expectAccepted(dir, t, probes(everyLeaf(t), seed));
  }
}

// Hand-made trees for the edges: keys of 0 bytes (an absent empty key) and
// 16384 bytes (a three-byte length), and leaf and branch versions at every
// varint edge.
TEST(Ics23, KeyLengthsAndVersionsAtTheEdges) {
  REQUIRE_VERIFIER();
  TempDir dir;
  const std::string big(16384, 'm');
  {
    SCOPED_TRACE("a key of 16384 bytes");
    const TreeFiles t = handTree(dir, "k", {{"a", 1, "x"}, {big, 2, "y"}, {"z", 3, "z"}});
    expectAccepted(dir, t, {"", "a", big, big + "a", big.substr(1), "z", "zz"});
  }
  const uint32_t edges[] = {0, 63, 64, 8191, 8192, (1u << 27) - 1, 1u << 27, UINT32_MAX};
  std::vector<LeafSpec> leaves;
  for (uint32_t v : edges) {
    leaves.push_back(LeafSpec{"key" + std::to_string(10 + leaves.size()), v, "value"});
  }
  for (uint32_t branchVersion : edges) {
    SCOPED_TRACE("branch version " + std::to_string(branchVersion));
    const TreeFiles t = handTree(dir, "v", leaves, kBalanced, BranchSpec{branchVersion, nullptr});
    std::vector<std::string> keys{"", "key09", "key99"};
    for (const LeafSpec& l : leaves) keys.insert(keys.end(), {l.key, l.key + "!"});
    expectAccepted(dir, t, keys);
  }
}

// The harness can fail: the library refuses a vector with another value,
// another tree's root, and each byte of a proof flipped.
TEST(Ics23, WrongProofsAreRefused) {
  REQUIRE_VERIFIER();
  TempDir dir;
  const TreeFiles t = handTree(dir, "t", {{"a", 5, "x"}, {"b", 6, "y"}, {"c", 7, "z"}});
  const TreeFiles other = handTree(dir, "o", {{"a", 5, "x"}, {"b", 6, "w"}, {"c", 7, "z"}});
  const std::string otherRoot = hex(readFile(other.nodes).substr(48 + 16, 32));
  std::string vectors = vectorsOf(dir, t, {"b", "bb"});
  const size_t cut = vectors.find('\n') + 1;
  const std::string present = vectors.substr(0, cut), absent = vectors.substr(cut);
  ASSERT_EQ(verdicts(dir, vectors), (std::vector<std::string>{"accepted", "accepted"}));

  const auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const auto field = [](const std::string& v, const std::string& name) {
    const size_t at = v.find("\"" + name + "\":\"") + name.size() + 4;
    return v.substr(at, v.find('"', at) - at);
  };
  std::string wrong;
  wrong += replace(present, "\"value\":\"79\"", "\"value\":\"78\"");
  wrong += replace(present, field(present, "root"), otherRoot);
  wrong += replace(absent, field(absent, "root"), otherRoot);
  wrong += replace(absent, "\"key\":\"6262\"", "\"key\":\"62\"");  // b is present
  // Each byte of each proof flipped (all eight bits), but the nonexist
  // proof's own copy of its key (12 b1 01 0a 02 62 62): a verifier asks about
  // a key of its own and reads only the neighbours, so that copy is not
  // what it trusts.
  for (const std::string* v : {&present, &absent}) {
    const std::string proof = field(*v, "proof");
    ASSERT_EQ(absent.find("\"proof\":\"12b1010a026262"), absent.find("\"proof\""));
    for (size_t i = 0; i < proof.size(); i += 2) {
      if (v == &absent && (i == 10 || i == 12)) continue;
      char flipped[3];
      std::snprintf(flipped, sizeof flipped, "%02x",
                    0xff ^ std::stoi(proof.substr(i, 2), nullptr, 16));
      std::string p = proof;
      p.replace(i, 2, flipped);
      wrong += replace(*v, proof, p);
    }
  }
  const std::vector<std::string> out = verdicts(dir, wrong);
  ASSERT_EQ(out.size(), static_cast<size_t>(std::count(wrong.begin(), wrong.end(), '\n')));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].rfind("rejected", 0), 0u) << "case " << i << ": " << out[i];
  }
}

}  // namespace
}  // namespace merkfix::test
