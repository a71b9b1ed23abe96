// The diff mode: hand-made trees for the kinds of lines, prefix and empty
// keys, empty and one-leaf trees, shapes and disjoint keys; generated pairs
// against a plain comparison of every leaf; and every error, also those that
// only the records on the descent's path can show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "lookup_trees.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

using Spec = LeafSpec;
using Tree = TreeFiles;

const Split kLeftVine = [](uint32_t n) { return n - 1; };
const Split kRightVine = [](uint32_t) { return 1u; };
Split randomSplit(uint32_t seed) {
  return [state = seed * 2654435761u + 1](uint32_t n) mutable {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 8) % (n - 1);
  };
}

Tree makeTree(const TempDir& dir, const std::string& name, const std::vector<Spec>& specs,
              Split split = kBalanced) {
  return handTree(dir, name, specs, split);
}

// A generated tree with its full-record files.
Tree generate(const TempDir& dir, const std::string& name, std::vector<std::string> options) {
  const Tree t{dir.file(name + ".n48"), dir.file(name + ".l48"), dir.file(name + ".kvs")};
  options.insert(options.end(), {"--full", t.nodes, t.leaves, dir.file(name + ".n16"),
                                 dir.file(name + ".l16"), t.kvs});
  const RunResult r = runProgram(MERKFIX_GEN_TREE, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return t;
}

RunResult diff(const Tree& a, const Tree& b) {
  return runTool({"diff", a.nodes, a.leaves, a.kvs, b.nodes, b.leaves, b.kvs});
}

// Every leaf of a tree: key -> stored hash, read plainly from the files.
std::map<std::string, std::string> allLeaves(const Tree& t) {
  const std::string l = readFile(t.leaves), kv = readFile(t.kvs);
  std::map<std::string, std::string> out;
  for (size_t at = 0; at + 48 <= l.size(); at += 48) {
    const auto* p = reinterpret_cast<const uint8_t*>(l.data() + at);
    const uint32_t keyLength = readU32(p + 4);
    const uint64_t entry = readU64(p + 8);
    out[kv.substr(entry + 4, keyLength)] = l.substr(at + 16, 32);
  }
  return out;
}

// The lines diff must print, from every leaf of both trees.
std::string referenceLines(const Tree& a, const Tree& b) {
  const auto la = allLeaves(a), lb = allLeaves(b);
  std::map<std::string, std::string> lines;  // key -> line, in key order
  for (const auto& [key, hash] : la) {
    const auto it = lb.find(key);
    if (it == lb.end()) {
      lines[key] = "- " + hex(key) + "\n";
    } else if (it->second != hash) {
      lines[key] = "~ " + hex(key) + "\n";
    }
  }
  for (const auto& [key, hash] : lb) {
    if (la.count(key) == 0) lines[key] = "+ " + hex(key) + "\n";
  }
  std::string out;
  for (const auto& [key, line] : lines) out += line;
  return out;
}

// The lines of a run's standard output (the summary taken off).
std::string linesOf(const RunResult& r) {
  const size_t at = r.out.rfind("diff: ");
  return at == std::string::npos ? r.out : r.out.substr(0, at);
}

// The summary line with its duration and record count blanked.
std::string summaryOf(const RunResult& r) {
  const size_t at = r.out.rfind("diff: ");
  if (at == std::string::npos) return "";
  static const std::regex read("прочитано записей [0-9]+ \\| всего [0-9]+\\.[0-9][0-9]s\n");
  return std::regex_replace(r.out.substr(at), read, "R");
}

int64_t recordsRead(const RunResult& r) {
  static const std::regex read("прочитано записей ([0-9]+) ");
  std::smatch m;
  return std::regex_search(r.out, m, read) ? std::stoll(m[1]) : -1;
}

std::string summary(int64_t a, int64_t b, int64_t x, int64_t y, int64_t z) {
  return "diff: листья " + std::to_string(a) + " и " + std::to_string(b) + " | только в первом " +
         std::to_string(x) + " | только во втором " + std::to_string(y) + " | изменено " +
         std::to_string(z) + " | R";
}

// diff answers as cmp does: status 2 for trouble, with its ERROR line and
// no output.
::testing::AssertionResult diffFailedWith(const RunResult& r, const std::string& err) {
  if (r.status == 2 && r.out.empty() && r.err == err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "want status 2, no output and stderr \"" << err << "\"\n got status " << r.status
         << ", stdout \"" << r.out << "\", stderr \"" << r.err << "\"";
}

// The numbers of -, + and ~ lines.
struct Counts {
  int64_t x = 0, y = 0, z = 0;
};
Counts countLines(const std::string& lines) {
  Counts c;
  for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
    (lines[at] == '-' ? c.x : lines[at] == '+' ? c.y : c.z)++;
  }
  return c;
}

std::vector<Spec> keys(std::initializer_list<std::string> ks) {
  std::vector<Spec> out;
  for (const std::string& k : ks) out.push_back(Spec{k});
  return out;
}

// Sorted keys "k0000".."k<n-1>", each with value "v".
std::vector<Spec> numbered(int n, int from = 0) {
  std::vector<Spec> out;
  for (int i = from; i < from + n; i++) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i);
    out.push_back(Spec{k});
  }
  return out;
}

TEST(Diff, HandMadePairs) {
  TempDir dir;
  std::vector<Spec> changed = numbered(40);
  changed[3].value = "other";                           // ~
  changed[17].version = 2;                              // ~
  changed.erase(changed.begin() + 30);                  // -
  changed.insert(changed.begin() + 8, Spec{"k0007a"});  // +
  struct Case {
    const char* name;
    std::vector<Spec> a, b;
    Split shapeA, shapeB;
    std::string lines;
  } cases[] = {
      {"the three kinds of lines", numbered(40), changed, kBalanced, kBalanced,
       "~ " + hex("k0003") + "\n+ " + hex("k0007a") + "\n~ " + hex("k0017") + "\n- " +
           hex("k0030") + "\n"},
      // A key that is a proper prefix of another sorts first; the empty key
      // sorts before every other and prints nothing after the blank.
      {"prefix keys and the empty key", keys({"", "a", "ab", "abc", "b"}),
       keys({"a", "ab", "abc", "abd", "b", "b\xff"}), kBalanced, kLeftVine,
       "- \n+ " + hex("abd") + "\n+ " + hex("b\xff") + "\n"},
      {"both empty", {}, {}, kBalanced, kBalanced, ""},
      {"first empty",
       {},
       keys({"x", "y"}),
       kBalanced,
       kBalanced,
       "+ " + hex("x") + "\n+ " + hex("y") + "\n"},
      {"second empty", keys({"", "x"}), {}, kBalanced, kBalanced, "- \n- " + hex("x") + "\n"},
      {"one leaf each, equal", keys({"a"}), keys({"a"}), kBalanced, kBalanced, ""},
      {"one leaf each, changed",
       keys({"a"}),
       {Spec{"a", 2}},
       kBalanced,
       kBalanced,
       "~ " + hex("a") + "\n"},
      {"one leaf against many", keys({"c"}), keys({"a", "c", "e"}), kBalanced, kRightVine,
       "+ " + hex("a") + "\n+ " + hex("e") + "\n"},
      {"same leaves, left vine against right vine", numbered(60), numbered(60), kLeftVine,
       kRightVine, ""},
      {"same leaves, balanced against random", numbered(300), numbered(300), kBalanced,
       randomSplit(5), ""},
      {"disjoint keys, interleaved", keys({"a", "c", "e"}), keys({"b", "d"}), kBalanced, kLeftVine,
       "- " + hex("a") + "\n+ " + hex("b") + "\n- " + hex("c") + "\n+ " + hex("d") + "\n- " +
           hex("e") + "\n"},
      {"disjoint key ranges", numbered(3), numbered(2, 50), randomSplit(1), kBalanced,
       "- " + hex("k0000") + "\n- " + hex("k0001") + "\n- " + hex("k0002") + "\n+ " + hex("k0050") +
           "\n+ " + hex("k0051") + "\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const Tree a = makeTree(dir, "a" + id, c.a, c.shapeA);
    const Tree b = makeTree(dir, "b" + id, c.b, c.shapeB);
    const RunResult r = diff(a, b);
    EXPECT_EQ(linesOf(r), c.lines);
    EXPECT_EQ(linesOf(r), referenceLines(a, b));
    const auto [x, y, z] = countLines(c.lines);
    EXPECT_EQ(summaryOf(r), summary(c.a.size(), c.b.size(), x, y, z) + "");
    // A difference is the answer "no", not a failure: status 1 and no ERROR line.
    EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

// Two leaves whose stored hashes are equal but whose keys are not (a hash
// written wrong) are told apart by their keys, not passed over as equal:
// each key gets its line, and the trees differ.
TEST(Diff, LeavesWithEqualHashesAndOtherKeys) {
  TempDir dir;
  const Tree a = makeTree(dir, "a", keys({"a", "c"}));
  const Tree b = makeTree(dir, "b", keys({"b", "c"}));
  std::string leavesB = readFile(b.leaves);
  leavesB.replace(16, 32, readFile(a.leaves).substr(16, 32));  // leaf 0's stored hash
  writeFile(b.leaves, leavesB);
  const RunResult r = diff(a, b);
  EXPECT_EQ(linesOf(r), "- " + hex("a") + "\n+ " + hex("b") + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// --values and --json: each tree's version and value beside the key, and one
// JSON object a line with the summary last, which a standard parser reads.
TEST(Diff, ValuesAndJson) {
  TempDir dir;
  std::vector<Spec> first = numbered(20), second = numbered(20);
  second[3].value = "other";                                  // ~, version 1 both
  second[9].version = 5;                                      // ~, value v both
  second.erase(second.begin() + 12);                          // -
  second.insert(second.begin() + 14, Spec{"k0014a", 3, ""});  // + with an empty value
  const Tree a = makeTree(dir, "a", first), b = makeTree(dir, "b", second, kLeftVine);
  const std::string v = hex("v");
  const RunResult values =
      runTool({"diff", "--values", a.nodes, a.leaves, a.kvs, b.nodes, b.leaves, b.kvs});
  EXPECT_EQ(values.status, 1);
  EXPECT_EQ(values.err, "");
  EXPECT_EQ(linesOf(values), "~ " + hex("k0003") + " 1:" + v + " 1:" + hex("other") + "\n~ " +
                                 hex("k0009") + " 1:" + v + " 5:" + v + "\n- " + hex("k0012") +
                                 " 1:" + v + "\n+ " + hex("k0014a") + " 3:\n");
  EXPECT_EQ(summaryOf(values), summary(20, 20, 1, 1, 2));

  // The options may stand anywhere among the operands.
  const RunResult json =
      runTool({"diff", a.nodes, a.leaves, a.kvs, "--json", b.nodes, b.leaves, b.kvs});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  const std::string objects = "{\"kind\":\"changed\",\"key\":\"" + hex("k0003") +
                              "\",\"first\":{\"version\":1,\"value\":\"" + v +
                              "\"},\"second\":{\"version\":1,\"value\":\"" + hex("other") +
                              "\"}}\n" + "{\"kind\":\"changed\",\"key\":\"" + hex("k0009") +
                              "\",\"first\":{\"version\":1,\"value\":\"" + v +
                              "\"},\"second\":{\"version\":5,\"value\":\"" + v + "\"}}\n" +
                              "{\"kind\":\"only_first\",\"key\":\"" + hex("k0012") +
                              "\",\"first\":{\"version\":1,\"value\":\"" + v + "\"}}\n" +
                              "{\"kind\":\"only_second\",\"key\":\"" + hex("k0014a") +
                              "\",\"second\":{\"version\":3,\"value\":\"\"}}\n";
  ASSERT_EQ(json.out.substr(0, objects.size()), objects);
  static const std::regex last(
      "\\{\"summary\":\\{\"leaves\":\\[20,20\\],\"only_first\":1,\"only_second\":1,"
      "\"changed\":2,\"records_read\":[0-9]+,\"seconds\":[0-9]+\\.[0-9][0-9]\\}\\}\n");
  EXPECT_TRUE(std::regex_match(json.out.substr(objects.size()), last)) << json.out;
  if (::access("/usr/bin/jq", X_OK) == 0) {
    writeFile(dir.file("lines.json"), json.out);
    const RunResult parsed = runProgram(
        "/usr/bin/jq", {"-s", "-c", "map(.kind // \"summary\")", dir.file("lines.json")});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "[\"changed\",\"changed\",\"only_first\",\"only_second\",\"summary\"]\n");
  }

  // The same trees: status 0, the summary alone.
  const RunResult same =
      runTool({"diff", "--json", "--values", a.nodes, a.leaves, a.kvs, a.nodes, a.leaves, a.kvs});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out.rfind("{\"summary\":{\"leaves\":[20,20],\"only_first\":0,", 0), 0u)
      << same.out;
}

TEST(Diff, TreeAgainstItselfReadsTwoRecords) {
  TempDir dir;
  const Tree a = generate(dir, "a", {"--leaves", "1000", "--ascending"});
  const RunResult r = diff(a, a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("diff: листья 1000 и 1000 | только в первом 0 | только во втором 0 | "
                        "изменено 0 | прочитано записей 2 | всего ",
                        0),
            0u)
      << r.out;
}

// Generated pairs against the plain comparison of every leaf; trees of the
// same shape with few changes read only the paths to them.
TEST(Diff, GeneratedPairsAgainstEveryLeaf) {
  struct Case {
    const char* name;
    std::vector<std::string> a, b;
    int64_t maxRecords;  // at most this many records read (-1: no bound)
    const char* counts;  // the lines of each kind, "- + ~", as the copy's options say
  } cases[] = {
      {"values and versions changed, same shape",
       {"--leaves", "5000", "--ascending", "--seed", "3"},
       {"--leaves", "5000", "--ascending", "--seed", "3", "--changed", "6"},
       6 * 4 * 40,
       "0 0 6"},
      {"one change in a balanced tree",
       {"--leaves", "4096", "--ascending", "--shape", "balanced"},
       {"--leaves", "4096", "--ascending", "--shape", "balanced", "--changed", "1"},
       4 * 13 + 2,
       "0 0 1"},
      {"keys removed and inserted",
       {"--leaves", "3000", "--ascending", "--seed", "4"},
       {"--leaves", "3000", "--ascending", "--seed", "4", "--removed", "5", "--inserted", "7"},
       -1,
       "5 7 0"},
      {"everything at once, another random shape",
       {"--leaves", "2000", "--ascending", "--seed", "5", "--key", "8:40", "--value", "0:3"},
       {"--leaves", "2000", "--ascending", "--seed", "5", "--key", "8:40", "--value", "0:3",
        "--shape-seed", "9", "--changed", "20", "--removed", "10", "--inserted", "10"},
       -1,
       "10 10 20"},
      {"same leaves, another shape",
       {"--leaves", "2500", "--ascending", "--shape", "left"},
       {"--leaves", "2500", "--ascending", "--shape", "balanced"},
       -1,
       "0 0 0"},
      {"same leaves, right vine against random",
       {"--leaves", "250", "--ascending", "--shape", "right"},
       {"--leaves", "250", "--ascending", "--seed", "1", "--changed", "3"},
       -1,
       "0 0 3"},
      {"other seeds: no key in common",
       {"--leaves", "300", "--ascending", "--seed", "1"},
       {"--leaves", "200", "--ascending", "--seed", "2"},
       -1,
       "300 200 0"},
      {"all removed but one",
       {"--leaves", "50", "--ascending"},
       {"--leaves", "50", "--ascending", "--removed", "49"},
       -1,
       "49 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Tree a = generate(dir, "a", c.a), b = generate(dir, "b", c.b);
    const std::string expected = referenceLines(a, b);
    const RunResult r = diff(a, b);
    EXPECT_EQ(linesOf(r), expected);
    EXPECT_EQ(r.status, expected.empty() ? 0 : 1) << r.err;
    const auto [x, y, z] = countLines(expected);
    EXPECT_EQ(std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z), c.counts);
    if (c.maxRecords >= 0) {
      EXPECT_LE(recordsRead(r), c.maxRecords) << r.out;
    }
    // The other way round: - and + change places.
    const RunResult back = diff(b, a);
    std::string swapped = expected;
    for (size_t at = 0; at < swapped.size(); at = swapped.find('\n', at) + 1) {
      swapped[at] = swapped[at] == '-' ? '+' : swapped[at] == '+' ? '-' : '~';
    }
    EXPECT_EQ(linesOf(back), swapped);
  }
}

class DiffFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // 16 leaves, balanced; the second tree changes leaf 5 and leaf 12.
    std::vector<Spec> changed = numbered(16);
    changed[5].value = "x";
    changed[12].value = "x";
    a = makeTree(dir, "a", numbered(16));
    b = makeTree(dir, "b", changed);
    goodB = {readFile(b.nodes), readFile(b.leaves), readFile(b.kvs)};
  }
  static void setU32(const std::string& path, size_t at, uint32_t v) {
    std::string s = readFile(path);
    std::memcpy(&s[at], &v, 4);
    writeFile(path, s);
  }
  TempDir dir;
  Tree a, b;
  Tree goodB;  // the bytes of b's files
};

// The branches of the balanced 16-leaf tree in post-order: 0 (L0 L1),
// 1 (L2 L3), 2 (L0..3), 3 (L4 L5), 4 (L6 L7), 5 (L4..7), 6 (L0..7), 7 (L8 L9),
// 8 (L10 L11), 9 (L8..11), 10 (L12 L13), 11 (L14 L15), 12 (L12..15),
// 13 (L8..15), 14 the root. The descent to leaf 5 reads the root, 6, 2, 5,
// 3, 4 and leaves 4 and 5; that to leaf 12 reads 13, 9, 12, 10, 11 and
// leaves 12 and 13.
TEST_F(DiffFaults, ErrorsOnTheDescentPath) {
  const std::string kvsSize = std::to_string(readFile(b.kvs).size());
  const std::string lineOf5 = "~ " + hex("k0005") + "\n";
  struct Case {
    const char* name;
    std::function<void()> corrupt;
    std::string lines;  // printed before the error
    std::string err;
  } cases[] = {
      {"the root: too few leaves", [&] { setU32(b.nodes, 48 * 14 + 8, 1); }, "",
       b.nodes + ": ветка 14: меньше двух листьев"},
      {"the root's span", [&] { setU32(b.nodes, 48 * 14 + 8, 15); }, "",
       b.nodes + ": ветка 14: корень покрывает не все листья"},
      // Branch 3's own record is read as branch 5's left child: branch 5 is
      // where the layout breaks.
      {"a child's span on the path", [&] { setU32(b.nodes, 48 * 3 + 8, 1); }, "",
       b.nodes + ": ветка 5: левый потомок вне поддерева"},
      {"fault after a line: a branch on the path to leaf 12",
       [&] { setU32(b.nodes, 48 * 12 + 12, 0); }, lineOf5,
       b.nodes + ": ветка 12: rightFirstLeaf вне поддерева"},
      {"kv entry of a leaf on the path", [&] { setU32(b.leaves, 48 * 4 + 8, 1000000); }, "",
       b.leaves + ": лист 4: запись kv за концом файла " + b.kvs},
      {"kv entry of the changed leaf after a line",
       [&] { setU32(b.leaves, 48 * 12 + 4, 0xffffffff); }, lineOf5,
       b.leaves + ": лист 12: запись kv за концом файла " + b.kvs},
      // Leaf 5's entry pointed at leaf 4's: its key is not greater.
      {"key not greater than the leaf read before",
       [&] {
         const std::string l = readFile(b.leaves);
         setU32(b.leaves, 48 * 5 + 8,
                readU32(reinterpret_cast<const uint8_t*>(l.data()) + 48 * 4 + 8));
       },
       "", b.leaves + ": лист 5: ключ не больше ключа листа 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(b.nodes, goodB.nodes);
    writeFile(b.leaves, goodB.leaves);
    c.corrupt();
    const RunResult r = diff(a, b);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.lines);
    EXPECT_EQ(r.err, "ERROR: " + c.err + "\n");
  }
}

// Records below subtrees with equal hashes are not read, so their faults do
// not show; the diff comes out as without them.
TEST_F(DiffFaults, FaultsOffThePathAreNotRead) {
  const std::function<void()> corruptions[] = {
      [&] { setU32(b.nodes, 48 * 0 + 8, 1); },         // (L0 L1)
      [&] { setU32(b.leaves, 48 * 9 + 8, 1000000); },  // leaf 9's entry
      [&] { setU32(b.leaves, 48 * 1 + 8, 0); },        // leaf 1's key is leaf 0's
  };
  for (const auto& corrupt : corruptions) {
    writeFile(b.nodes, goodB.nodes);
    writeFile(b.leaves, goodB.leaves);
    corrupt();
    const RunResult r = diff(a, b);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find("diff: ")),
              "~ " + hex("k0005") + "\n~ " + hex("k0012") + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DiffFaults, FilesAndOperands) {
  const std::string notWhole = readFile(b.leaves).substr(0, 47);
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> args;
    std::string err;
  } cases[] = {
      {"not whole records",
       [&] {
         writeFile(dir.file("cut"), notWhole);
         return std::vector<std::string>{a.nodes, a.leaves, a.kvs, b.nodes, dir.file("cut"), b.kvs};
       },
       dir.file("cut") + ": размер 47 не кратен 48"},
      {"counts that disagree",
       [&] {
         writeFile(dir.file("short"), readFile(b.nodes).substr(0, 48 * 3));
         return std::vector<std::string>{a.nodes,           a.leaves, a.kvs,
                                         dir.file("short"), b.leaves, b.kvs};
       },
       "несогласованно: веток 3, листьев 16"},
      {"a directory",
       [&] {
         return std::vector<std::string>{a.nodes, a.leaves, dir.path(), b.nodes, b.leaves, b.kvs};
       },
       dir.path() + ": не обычный файл"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args();
    args.insert(args.begin(), "diff");
    EXPECT_TRUE(diffFailedWith(runTool(args), "ERROR: " + c.err + "\n"));
  }
}

TEST_F(DiffFaults, StandardOutputThatIsOneOfTheFiles) {
  const RunResult r = runProgram("/bin/sh", {"-c", "\"$0\" diff \"$@\" >> \"$5\"", MERKFIX_BIN,
                                             a.nodes, a.leaves, a.kvs, b.nodes, b.leaves, b.kvs});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR: -: тот же файл, что и " + b.leaves + "\n");
  EXPECT_EQ(readFile(b.leaves), goodB.leaves);
}

TEST_F(DiffFaults, MoreLeavesThanRecordsCanName) {
  if (kUnderEmulator) GTEST_SKIP() << "under an emulator: it cannot map a file of 192 GiB";
  const uint64_t leafCount = uint64_t{1} << 32;
  const std::string n = dir.file("big.n48"), l = dir.file("big.l48");
  writeFile(n, "");
  writeFile(l, "");
  if (::truncate(n.c_str(), 48 * (leafCount - 1)) != 0 ||
      ::truncate(l.c_str(), 48 * leafCount) != 0) {
    GTEST_SKIP() << "the temporary file system refuses sparse files of 192 GiB";
  }
  EXPECT_TRUE(diffFailedWith(runTool({"diff", a.nodes, a.leaves, a.kvs, n, l, b.kvs}),
                             "ERROR: " + l + ": листьев 4294967296, больше 4294967295\n"));
}

TEST(Diff, TooFewOperandsIsMisuse) {
  const RunResult r = runTool({"diff", "a", "b", "c", "d", "e"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("usage: merkfix diff ", 0), 0u) << r.err;
}

// A long diff into a pipe that closes early: the run ends as a filter does,
// also when the merge is shared out among threads (past its first 2^14
// leaves, where there is more than one processor).
TEST(Diff, ClosedPipeEndsTheRun) {
  TempDir dir;
  const Tree a = generate(dir, "a", {"--leaves", "200000", "--ascending", "--seed", "1"});
  const Tree b = generate(dir, "b", {"--leaves", "200000", "--ascending", "--seed", "2"});
  const RunResult r = runProgram(
      "/bin/bash", {"-c", "\"$0\" diff \"$@\" | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}",
                    MERKFIX_BIN, a.nodes, a.leaves, a.kvs, b.nodes, b.leaves, b.kvs});
  EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace merkfix::test
