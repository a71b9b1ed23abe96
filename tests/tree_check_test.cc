// The check of branch records against the post-order layout, in process, on
// a hand-laid tree: each row breaks one record and names the exact reason.
#include "tree/tree_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/mapping.h"
#include "entry_check.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// A stripped branch record's fields, as records.h lays them out.
struct Record {
  uint8_t height, pendingTrees;
  uint32_t version, leafCount, rightFirstLeaf;
};

// checkBranchWith on branch a of a nodes file of stripped records, each
// record read from the file.
const char* checkBranch(Bytes nodes, int64_t a, int64_t leafCount) {
  auto branchAt = [&](int64_t i) { return readBranch(nodes, i); };
  return checkBranchWith(branchAt, branchAt(a), a,
                         static_cast<int64_t>(nodes.size() / kStrippedSize), leafCount);
}

// The first faulty branch that checkBranches finds; none of its workers
// fails here.
BranchFault firstFaultyBranch(Bytes nodes, int64_t leafCount, int workers,
                              size_t recordSize = kStrippedSize) {
  const BranchCheck check = checkBranches(nodes, leafCount, workers, recordSize);
  EXPECT_EQ(check.failure, "");
  return check.first;
}

std::vector<uint8_t> nodesOf(const std::vector<Record>& records) {
  std::vector<uint8_t> out(records.size() * 16, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* p = &out[i * 16];
    p[0] = records[i].height;
    p[1] = records[i].pendingTrees;
    std::memcpy(p + 4, &records[i].version, 4);
    std::memcpy(p + 8, &records[i].leafCount, 4);
    std::memcpy(p + 12, &records[i].rightFirstLeaf, 4);
  }
  return out;
}

// Balanced, 8 leaves: b0=(L0 L1) b1=(L2 L3) b2=(b0 b1) b3=(L4 L5)
// b4=(L6 L7) b5=(b3 b4) b6=(b2 b5). Branch a covers the leaves
// a + pendingTrees - leafCount + 2 .. a + pendingTrees + 1.
const std::vector<Record> kBalanced8 = {
    {1, 0, 1, 2, 1}, {1, 1, 1, 2, 3}, {2, 0, 1, 4, 2}, {1, 1, 1, 2, 5},
    {1, 2, 1, 2, 7}, {2, 1, 1, 4, 6}, {3, 0, 1, 8, 4},
};
constexpr int64_t kLeaves = 8;

TEST(TreeCheck, EveryBranchOfAGoodTreePasses) {
  const std::vector<uint8_t> nodes = nodesOf(kBalanced8);
  for (int64_t a = 0; a < static_cast<int64_t>(kBalanced8.size()); ++a) {
    EXPECT_EQ(checkBranch(Bytes(nodes), a, kLeaves), nullptr) << "branch " << a;
  }
}

TEST(TreeCheck, EveryReasonForABadBranch) {
  struct Case {
    const char* name;
    int64_t branch;  // the branch checked
    std::function<void(std::vector<Record>&)> corrupt;
    std::string reason;
  } cases[] = {
      {"leaf count 0", 0, [](auto& r) { r[0].leafCount = 0; }, "меньше двух листьев"},
      {"leaf count 1", 3, [](auto& r) { r[3].leafCount = 1; }, "меньше двух листьев"},
      {"leaf count huge", 6, [](auto& r) { r[6].leafCount = 0xffffffff; },
       "листья вне файла листьев"},
      {"pending trees 255", 1, [](auto& r) { r[1].pendingTrees = 255; },
       "листья вне файла листьев"},
      // Leaves 0..3 exist, but four leaves need three branches below b0.
      {"subtree below branch 0", 0,
       [](auto& r) {
         r[0].leafCount = 4;
         r[0].pendingTrees = 2;
       },
       "поддерево вне файла веток"},
      {"root short of the first leaves", 6, [](auto& r) { r[6].leafCount = 6; },
       "корень покрывает не все листья"},
      {"rightFirstLeaf past the leaves file", 6, [](auto& r) { r[6].rightFirstLeaf = 100; },
       "rightFirstLeaf вне поддерева"},
      {"rightFirstLeaf the span's first leaf", 0, [](auto& r) { r[0].rightFirstLeaf = 0; },
       "rightFirstLeaf вне поддерева"},
      {"pending trees shift the span", 2, [](auto& r) { r[2].pendingTrees = 2; },
       "rightFirstLeaf вне поддерева"},
      {"rightFirstLeaf past the span", 2, [](auto& r) { r[2].rightFirstLeaf = 7; },
       "rightFirstLeaf вне поддерева"},
      // b5 claims six leaves: its range would overlap b2's subtree.
      {"overlapping ranges", 5, [](auto& r) { r[5].leafCount = 6; }, "левый потомок вне поддерева"},
      // b4 covers leaves 5..6, not b5's right part 6..7.
      {"right child's span shifted", 5, [](auto& r) { r[4].pendingTrees = 1; },
       "правый потомок вне поддерева"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records = kBalanced8;
    c.corrupt(records);
    const std::vector<uint8_t> nodes = nodesOf(records);
    const char* what = checkBranch(Bytes(nodes), c.branch, kLeaves);
    ASSERT_NE(what, nullptr);
    EXPECT_EQ(std::string(what), c.reason);
  }
}

// The same for branches: the smallest faulty branch and its reason, whatever
// the worker count, for stripped and full records, on a left vine long enough for
// several steps per block. Branch a of the vine is (b(a-1) L(a+1)), and b0 is
// (L0 L1).
TEST(TreeCheck, BranchesReportTheSmallestFaultyBranch) {
  TempDir dir;
  constexpr int64_t kManyBranches = 50000;
  for (size_t recordSize : {size_t{16}, size_t{48}}) {
    std::vector<uint8_t> nodes(kManyBranches * recordSize, 0);
    auto setLeafCount = [&](int64_t a, uint32_t v) {
      std::memcpy(&nodes[a * recordSize + 8], &v, 4);
    };
    for (int64_t a = 0; a < kManyBranches; ++a) {
      const uint32_t rightFirstLeaf = static_cast<uint32_t>(a + 1);
      nodes[a * recordSize] = static_cast<uint8_t>(a + 1);  // heights are not checked
      setLeafCount(a, static_cast<uint32_t>(a + 2));
      std::memcpy(&nodes[a * recordSize + 12], &rightFirstLeaf, 4);
    }
    for (int workers : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << recordSize << "-byte records, " << workers << " workers");
      auto check = [&] {
        writeFile(dir.file("nodes"), bytesOf(nodes));
        MappedInput mapped = mapInput(dir.file("nodes"));
        const BranchFault first =
            firstFaultyBranch(mapped.view, kManyBranches + 1, workers, recordSize);
        // A second pass over the same mapping finds the same.
        const BranchFault again =
            firstFaultyBranch(mapped.view, kManyBranches + 1, workers, recordSize);
        EXPECT_EQ(again.branch, first.branch);
        release(mapped);
        return first;
      };
      EXPECT_EQ(check().branch, -1);
      setLeafCount(kManyBranches - 1, 7);  // the root then misses leaves
      setLeafCount(30000, 1);
      BranchFault f = check();
      EXPECT_EQ(f.branch, 30000);
      EXPECT_STREQ(f.what, "меньше двух листьев");
      setLeafCount(20001, 0);
      setLeafCount(17, 0);
      f = check();
      EXPECT_EQ(f.branch, 17);
      EXPECT_STREQ(f.what, "меньше двух листьев");
      for (int64_t a : {int64_t{17}, int64_t{20001}, int64_t{30000}, kManyBranches - 1}) {
        setLeafCount(a, static_cast<uint32_t>(a + 2));
      }
    }
  }
}

// The parallel pass reports the smallest faulty leaf whatever the worker
// count, also when later blocks and later steps of a block fault too, and
// checks full records as well as stripped ones. The files are mapped, as in
// a run, and a second pass over the same mapping must find the same.
TEST(TreeCheck, EntriesReportTheSmallestFaultyLeaf) {
  TempDir dir;
  // One kv entry: key length (skipped), key "k", value length 1, value "v".
  writeFile(dir.file("kvs"), bytesOf({1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'}));
  MappedInput kvs = mapInput(dir.file("kvs"));
  constexpr int64_t kManyLeaves = 50000;  // several steps of the pass per block
  for (size_t recordSize : {size_t{16}, size_t{48}}) {
    std::vector<uint8_t> leaves(kManyLeaves * recordSize, 0);
    auto setKeyLength = [&](int64_t i, uint32_t v) {
      std::memcpy(&leaves[i * recordSize + 4], &v, 4);
    };
    for (int64_t i = 0; i < kManyLeaves; ++i) setKeyLength(i, 1);
    for (int workers : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << recordSize << "-byte records, " << workers << " workers");
      auto check = [&] {
        writeFile(dir.file("leaves"), bytesOf(leaves));
        MappedInput mapped = mapInput(dir.file("leaves"));
        const int64_t first = checkEntries(mapped.view, kvs.view, workers, recordSize);
        // A second pass over the same mapping finds the same.
        EXPECT_EQ(checkEntries(mapped.view, kvs.view, workers, recordSize), first);
        release(mapped);
        return first;
      };
      EXPECT_EQ(check(), -1);
      setKeyLength(kManyLeaves - 1, 2);  // the value length then reads past the end
      setKeyLength(30000, 7);
      EXPECT_EQ(check(), 30000);
      setKeyLength(20001, 100);
      setKeyLength(17, 3);
      EXPECT_EQ(check(), 17);
      for (int64_t i : {int64_t{17}, int64_t{20001}, int64_t{30000}, kManyLeaves - 1}) {
        setKeyLength(i, 1);
      }
    }
  }
  release(kvs);
}

// The parallel pass tests each branch a quicker way first and checks only
// the branches that fail it the long way: on generated trees of every shape,
// each with one field of one record nudged by a little or set to any value,
// it reports the first branch that checkBranch finds faulty, with the same
// reason, or none when checkBranch finds none.
TEST(TreeCheck, BranchesAgreeWithTheCheckOfEachBranch) {
  TempDir dir;
  std::mt19937 rng(7);
  for (const char* shape : {"random", "balanced", "left", "right"}) {
    const std::string leaves = shape == std::string("right") ? "200" : "3000";
    ASSERT_EQ(genTree({"--leaves", leaves, "--shape", shape, dir.file("n16"), dir.file("l16"),
                       dir.file("kvs")})
                  .status,
              0);
    const std::string good = readFile(dir.file("n16"));
    const int64_t branchCount = static_cast<int64_t>(good.size() / 16);
    const int64_t leafCount = branchCount + 1;
    for (int round = 0; round < 150; ++round) {
      std::string nodes = good;
      const int64_t a = static_cast<int64_t>(rng() % branchCount);
      // pendingTrees, leafCount or rightFirstLeaf (one byte or all four).
      const size_t field = std::vector<size_t>{1, 8, 12}[rng() % 3];
      const size_t width = field == 1 ? 1 : 4;
      uint32_t v = 0;
      std::memcpy(&v, &nodes[a * 16 + field], width);
      const uint32_t nudges[] = {v + 1, v - 1, v + 2, v - 2, static_cast<uint32_t>(rng())};
      v = nudges[rng() % 5];
      std::memcpy(&nodes[a * 16 + field], &v, width);
      SCOPED_TRACE(testing::Message() << shape << ", branch " << a << ", byte " << field);
      int64_t want = -1;
      const char* wantWhat = nullptr;
      for (int64_t i = 0; i < branchCount && want < 0; ++i) {
        wantWhat = checkBranch(Bytes(reinterpret_cast<const uint8_t*>(nodes.data()), nodes.size()),
                               i, leafCount);
        if (wantWhat != nullptr) want = i;
      }
      writeFile(dir.file("nodes"), nodes);
      MappedInput mapped = mapInput(dir.file("nodes"));
      const BranchFault got = firstFaultyBranch(mapped.view, leafCount, 2);
      release(mapped);
      EXPECT_EQ(got.branch, want);
      if (want >= 0 && got.branch == want) {
        EXPECT_STREQ(got.what, wantWhat);
      }
    }
  }
}

// A record that another process keeps rewriting, between a form the check
// passes and one it does not, while the parallel pass runs again and again:
// every fault reported comes with the reason that was found, never one looked
// up again after the record had changed back.
TEST(TreeCheck, AFaultKeepsTheReasonFoundWhileTheRecordChanges) {
  TempDir dir;
  const std::string path = dir.file("nodes");
  const std::vector<uint8_t> good = nodesOf(kBalanced8);
  std::vector<Record> broken = kBalanced8;
  broken[5].leafCount = 0;
  const std::vector<uint8_t> bad = nodesOf(broken);
  writeFile(path, bytesOf(good));
  MappedInput nodes = mapInput(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  // Written through the file, as another process would: the pass sees it in
  // its mapping.
  std::thread rewriter([&] {
    for (int k = 0; !done.load(std::memory_order_relaxed); ++k) {
      const std::vector<uint8_t>& form = k % 2 == 0 ? bad : good;
      if (::pwrite(fd, &form[5 * 16], 16, 5 * 16) != 16) return;
    }
  });
  // Branch 5 itself, or the root, which reads branch 5's span as its right
  // child's, is found faulty, each with its own reason.
  std::vector<std::string> found;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int run = 0; run < 20000 && std::chrono::steady_clock::now() < end; ++run) {
    const BranchFault f = firstFaultyBranch(nodes.view, kLeaves, 2);
    if (f.branch >= 0) {
      found.push_back(std::to_string(f.branch) + ": " + (f.what != nullptr ? f.what : "(null)"));
    }
  }
  done = true;
  rewriter.join();
  ::close(fd);
  release(nodes);
  EXPECT_FALSE(found.empty());
  for (const std::string& f : found) {
    if (f != "5: меньше двух листьев" && f != "6: правый потомок вне поддерева") {
      ADD_FAILURE() << f;
      break;
    }
  }
}

}  // namespace
}  // namespace merkfix::test
