// The comparison shared out among threads, in process: on generated pairs of
// differently shaped trees, every worker count from 1 to 4, chunk sizes that
// put a cut at nearly every leaf, and a start on one thread of none, a few
// or many leaves, the lines and counts are those of a plain comparison of
// every leaf; a fault in one chunk is reported as the one-thread comparison
// reports it, after the same lines; on corrupt trees any number of threads
// gives the lines and the fault of one; and a deep tree costs the records
// and the memory it costs on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "base/bytes.h"
#include "testutil.h"
#include "tree/records.h"
#include "tree/tree_diff.h"

namespace merkfix::test {
namespace {

// A generated tree's full-record files, mapped.
struct Mapped {
  std::string nodes, leaves, kvs;
  std::vector<MappedInput> files;

  Mapped(const TempDir& dir, const std::string& name, std::vector<std::string> options)
      : nodes(dir.file(name + ".n48")),
        leaves(dir.file(name + ".l48")),
        kvs(dir.file(name + ".kvs")) {
    options.insert(options.end(), {"--ascending", "--full", nodes, leaves, dir.file(name + ".n16"),
                                   dir.file(name + ".l16"), kvs});
    genTree(options);
    map();
  }
  ~Mapped() { release(); }

  // Maps the files again, after they were changed on disk.
  void map() {
    release();
    for (const std::string* path : {&nodes, &leaves, &kvs}) files.push_back(mapInput(*path));
  }
  void release() {
    for (MappedInput& f : files) merkfix::release(f);
    files.clear();
  }
  DiffTree tree() const { return DiffTree{files[0].view, files[1].view, files[2].view}; }
};

struct Compared {
  std::string lines;
  DiffResult result;
};

Compared compare(const Mapped& a, const Mapped& b, const DiffOptions& options) {
  Compared run;
  DiffRun diff(a.tree(), b.tree(), options);
  DiffBatch lines;
  while (diff.next(&lines)) {
    for (const DiffLine& line : lines.lines) {
      run.lines += line.kind == DiffKind::kOnlyFirst    ? "- "
                   : line.kind == DiffKind::kOnlySecond ? "+ "
                                                        : "~ ";
      run.lines += hex(line.key.data(), line.key.size());
      run.lines += '\n';
    }
  }
  run.result = diff.result();
  return run;
}

// Every leaf of a tree: key -> stored hash, read plainly from the files.
std::map<std::string, std::string> allLeaves(const Mapped& t) {
  const std::string l = readFile(t.leaves), kv = readFile(t.kvs);
  std::map<std::string, std::string> out;
  for (size_t at = 0; at + 48 <= l.size(); at += 48) {
    const auto* p = reinterpret_cast<const uint8_t*>(l.data() + at);
    out[kv.substr(readU64(p + 8) + 4, readU32(p + 4))] = l.substr(at + 16, 32);
  }
  return out;
}

std::string referenceLines(const Mapped& a, const Mapped& b) {
  const auto la = allLeaves(a), lb = allLeaves(b);
  std::map<std::string, char> kinds;
  for (const auto& [key, hash] : la) {
    const auto it = lb.find(key);
    if (it == lb.end() || it->second != hash) kinds[key] = it == lb.end() ? '-' : '~';
  }
  for (const auto& [key, hash] : lb) {
    if (la.count(key) == 0) kinds[key] = '+';
  }
  std::string out;
  for (const auto& [key, kind] : kinds) out += std::string(1, kind) + " " + hex(key) + "\n";
  return out;
}

std::string counts(const DiffResult& r) {
  return std::to_string(r.onlyFirst) + " " + std::to_string(r.onlySecond) + " " +
         std::to_string(r.changed);
}

std::string countsOf(const std::string& lines) {
  int64_t n[3] = {0, 0, 0};
  for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
    ++n[lines[at] == '-' ? 0 : lines[at] == '+' ? 1 : 2];
  }
  return std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]);
}

// The ways to share the merge out: worker counts, chunk sizes (1 leaf: a cut
// at every leaf, so that every removal and insertion lies at a cut), how
// many leaves the calling thread merges first, and the stretches of a
// chunk's descent (a few leaves: chunks go on leaf by leaf soon after their
// start, wherever the trees share few subtrees; 256: the chunks here end
// before their first stretch does).
struct Sharing {
  int workers;
  int64_t chunkLeaves, switchAfter, stretchVisits;
};
const Sharing kSharings[] = {{1, 1, 0, 256},  {2, 1, 0, 256},  {3, 3, 5, 256},    {4, 7, 0, 256},
                             {2, 50, 0, 256}, {4, 2, 37, 256}, {3, 16, 200, 256}, {4, 1, 1, 256},
                             {2, 50, 0, 1},   {3, 16, 5, 2},   {4, 40, 0, 8},     {1, 64, 0, 1}};

std::string describe(const Sharing& s) {
  return std::to_string(s.workers) + " workers, chunks of " + std::to_string(s.chunkLeaves) +
         ", after " + std::to_string(s.switchAfter) + ", stretches of " +
         std::to_string(s.stretchVisits);
}

DiffOptions optionsOf(const Sharing& s) {
  return DiffOptions{s.workers, s.switchAfter, s.chunkLeaves, s.stretchVisits};
}

TEST(DiffChunks, SharedOutAsOnOneThread) {
  struct Case {
    const char* name;
    std::vector<std::string> a, b;
  } cases[] = {
      {"the same leaves, random against balanced",
       {"--leaves", "700", "--seed", "3"},
       {"--leaves", "700", "--seed", "3", "--shape", "balanced"}},
      {"unrelated trees", {"--leaves", "500", "--seed", "1"}, {"--leaves", "450", "--seed", "2"}},
      {"removals, insertions and changes, another shape",
       {"--leaves", "600", "--seed", "5", "--key", "8:40"},
       {"--leaves", "600", "--seed", "5", "--key", "8:40", "--shape-seed", "9", "--removed", "40",
        "--inserted", "40", "--changed", "30"}},
      {"the same shape, changes everywhere",
       {"--leaves", "800", "--seed", "6"},
       {"--leaves", "800", "--seed", "6", "--changed", "200"}},
      // The second tree runs out long before the first: the chunks past its
      // end hold leaves of the first tree alone.
      {"a small tree against a large one",
       {"--leaves", "900", "--seed", "7"},
       {"--leaves", "30", "--seed", "7", "--shape", "right"}},
      {"left vine against right vine, all but one removed",
       {"--leaves", "300", "--shape", "left"},
       {"--leaves", "300", "--shape", "right", "--removed", "299"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Mapped a(dir, "a", c.a), b(dir, "b", c.b);
    const std::string want = referenceLines(a, b), wantSwapped = referenceLines(b, a);
    for (const Sharing& s : kSharings) {
      SCOPED_TRACE(describe(s));
      for (const bool swapped : {false, true}) {
        const Compared r = compare(swapped ? b : a, swapped ? a : b, optionsOf(s));
        ASSERT_EQ(r.result.fault.kind, DiffFault::Kind::kNone) << r.result.fault.record;
        const std::string& expected = swapped ? wantSwapped : want;
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(counts(r.result), countsOf(expected));
      }
    }
  }
}

// A fault in a record of one chunk: the fault is the one the merge on one
// thread reports (it reads every leaf as well: the first in key order), and
// the lines before it are right and complete up to the chunk that has it.
// Within that chunk they may stop a little earlier or later than on one
// thread: a chunk reads the branches on the paths to its ends first. A
// chunk that goes on leaf by leaf checks the branches first, and reports a
// fault among them at the first leaf under the branch, as the descent
// meets it: after a faulty leaf before that one, before one after it.
TEST(DiffChunks, FaultInOneChunkAsInKeyOrder) {
  TempDir dir;
  Mapped a(dir, "a", {"--leaves", "400", "--seed", "4"});
  Mapped b(dir, "b", {"--leaves", "400", "--seed", "4", "--shape", "balanced", "--changed", "60"});
  const std::string good = readFile(b.leaves), goodNodes = readFile(b.nodes);
  const std::string want = referenceLines(a, b);
  const auto lineCount = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  const auto setU32 = [](std::string s, size_t at, uint32_t v) {
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  // In the balanced tree of 400 leaves, branch 300 lies under the right
  // half: a leaf count of 1 contradicts the layout. The descent meets it as
  // a fault of the branch it stops at, when it reaches that one's first leaf.
  const std::string badNodes = setU32(goodNodes, 48 * 300 + 8, 1);
  writeFile(b.nodes, badNodes);
  b.map();
  const DiffFault branch = compare(a, b, DiffOptions{1, INT64_MAX, 1 << 14}).result.fault;
  ASSERT_EQ(branch.kind, DiffFault::Kind::kBranch);
  const Bytes nodes(reinterpret_cast<const uint8_t*>(goodNodes.data()), goodNodes.size());
  const Range under = spanOf(readBranch(nodes, branch.record, kFullSize), branch.record);
  struct Case {
    const char* name;
    std::string nodes, leaves;
    DiffFault::Kind kind = DiffFault::Kind::kNone;  // the fault the one-thread merge must find
    // Only for chunks that go on leaf by leaf: a chunk that descends opens the
    // branches on the paths to its ends first, so a faulty branch near its
    // end may come before a faulty leaf earlier in the same chunk.
    bool leafByLeaf = false;
  } cases[] = {
      {"leaf 250's kv entry past the end", goodNodes, setU32(good, 48 * 250 + 8, 1u << 30)},
      // Leaf 180's entry is leaf 179's: its key is not greater.
      {"leaf 180's key not greater", goodNodes,
       setU32(good, 48 * 180 + 8,
              readU32(reinterpret_cast<const uint8_t*>(good.data()) + 48 * 179 + 8))},
      {"a branch in the right half", badNodes, good},
      {"two faults: the first in key order is reported", goodNodes,
       setU32(setU32(good, 48 * 330 + 8, 1u << 30), 48 * 120 + 8, 1u << 30)},
      {"a faulty leaf just before the faulty branch's leaves", badNodes,
       setU32(good, 48 * (under.lo - 1) + 8, 1u << 30), DiffFault::Kind::kEntry, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(b.nodes, c.nodes);
    writeFile(b.leaves, c.leaves);
    b.map();
    const Compared one = compare(a, b, DiffOptions{1, INT64_MAX, 1 << 14});
    ASSERT_NE(one.result.fault.kind, DiffFault::Kind::kNone);
    if (c.kind != DiffFault::Kind::kNone) {
      ASSERT_EQ(one.result.fault.kind, c.kind);
    }
    for (const Sharing& s : kSharings) {
      if (c.leafByLeaf && s.stretchVisits > s.chunkLeaves) continue;
      SCOPED_TRACE(describe(s));
      const Compared r = compare(a, b, optionsOf(s));
      EXPECT_EQ(want.substr(0, r.lines.size()), r.lines);
      EXPECT_LE(std::abs(lineCount(r.lines) - lineCount(one.lines)), 2 * s.chunkLeaves + 2);
      EXPECT_EQ(r.result.fault.kind, one.result.fault.kind);
      EXPECT_EQ(r.result.fault.tree, one.result.fault.tree);
      EXPECT_EQ(r.result.fault.record, one.result.fault.record);
      EXPECT_EQ(r.result.fault.previous, one.result.fault.previous);
    }
  }
}

// Two adjacent leaf records of the second tree swapped, their hashes left in
// place: the keys are out of order there, and the stored hashes no longer
// hold, so what the merge pairs depends on how it goes. On any number of
// workers it goes as on one: the same lines and the same fault.
TEST(DiffChunks, SwappedLeavesGiveTheLinesOfOneWorker) {
  TempDir dir;
  const int64_t n = 40000;
  Mapped a(dir, "a", {"--leaves", std::to_string(n), "--seed", "8"});
  Mapped b(dir, "b",
           {"--leaves", std::to_string(n), "--seed", "8", "--shape", "balanced", "--changed", "500",
            "--removed", "300", "--inserted", "300"});
  const std::string good = readFile(b.leaves);
  const DiffOptions sharings[] = {DiffOptions{}, DiffOptions{1, 100, 64, 256},
                                  DiffOptions{1, 0, 500, 4}};
  int faults = 0;
  for (const int64_t at : {0L, 1L, 700L, 16383L, 16384L, 20000L, 31111L, 39998L}) {
    SCOPED_TRACE("leaves " + std::to_string(at) + " and " + std::to_string(at + 1));
    std::string bad = good;
    for (size_t i = 0; i < 16; ++i) std::swap(bad[48 * at + i], bad[48 * (at + 1) + i]);
    writeFile(b.leaves, bad);
    b.map();
    for (DiffOptions options : sharings) {
      options.workers = 1;
      const Compared one = compare(a, b, options);
      faults += one.result.fault.kind != DiffFault::Kind::kNone;
      for (const int workers : {2, 3, 8, 33}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, chunks of " +
                     std::to_string(options.chunkLeaves));
        options.workers = workers;
        const Compared many = compare(a, b, options);
        EXPECT_EQ(many.lines, one.lines);
        EXPECT_EQ(counts(many.result), counts(one.result));
        EXPECT_EQ(many.result.fault.kind, one.result.fault.kind);
        EXPECT_EQ(many.result.fault.tree, one.result.fault.tree);
        EXPECT_EQ(many.result.fault.record, one.result.fault.record);
        EXPECT_EQ(many.result.fault.previous, one.result.fault.previous);
      }
    }
  }
  // Most swaps are found (those under subtrees that are passed over are not).
  EXPECT_GT(faults, 0);
}

// The memory of this process outside its file mappings, in KiB.
int64_t anonymousKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

// A left vine (a path as long as the tree) against the same leaves balanced:
// the chunks start from where their cuts were found, so several workers read
// the records of one (not a descent from the root each), and the cursors
// fold what waits on them, so memory stays small however deep the path.
TEST(DiffChunks, DeepTreeCostsWhatItCostsOnOneWorker) {
  TempDir dir;
  // 10^6 leaves where the run is several times slower (sanitizers, the
  // emulator) still show the quadratic reads and the stack a level that the
  // chunks must not have; 8 * 10^6 elsewhere, the depth the cost is asked at.
  const std::string n = kSanitized || kUnderEmulator ? "1000000" : "8000000";
  const std::vector<std::string> leaves = {"--leaves", n, "--key", "8", "--value", "1"};
  std::vector<std::string> vine = leaves, balanced = leaves;
  vine.insert(vine.end(), {"--shape", "left"});
  balanced.insert(balanced.end(), {"--shape", "balanced"});
  const Mapped a(dir, "a", vine), b(dir, "b", balanced);
  int64_t oneRecords = 0;
  for (const int workers : {1, 2, 15}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    DiffOptions options;
    options.workers = workers;
    const int64_t before = anonymousKiB();
    int64_t peak = before;
    DiffRun run(a.tree(), b.tree(), options);
    DiffBatch lines;
    int64_t calls = 0, lineCount = 0;
    while (run.next(&lines)) {
      lineCount += static_cast<int64_t>(lines.size());
      if (++calls % 64 == 0) peak = std::max(peak, anonymousKiB());
    }
    peak = std::max(peak, anonymousKiB());
    const DiffResult& r = run.result();
    ASSERT_EQ(r.fault.kind, DiffFault::Kind::kNone);
    EXPECT_EQ(lineCount, 0);
    if (workers == 1) oneRecords = r.recordsRead;
    EXPECT_LE(r.recordsRead, oneRecords + oneRecords / 5) << "one worker read " << oneRecords;
    if (!kSanitized) {
      EXPECT_LT(peak - before, 64 << 10) << "KiB outside the mappings";
    }
  }
}

}  // namespace
}  // namespace merkfix::test
