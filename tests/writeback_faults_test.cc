// Write-backs that fail: each path that writes an output back (refill in
// memory, refill in windows, strip) ends with status 1 and "ERROR: write
// <output>: ...", never success, whichever call the failure comes from; and
// a window whose write-back failed stays in the page cache. The failures are
// made through the fault seam, after the real call.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "io/fault_seam.h"
#include "testutil.h"
#include "tree/records.h"
#include "tree/tree_hash.h"

namespace merkfix::test {
namespace {

const std::string kEio = ": Input/output error\n";

// A balanced tree of `leaves` leaves in dir: nodes16, leaves16 and kvs, and
// its full leaves file leaves48.
void generate(const TempDir& dir, int leaves) {
  genTree({"--leaves", std::to_string(leaves), "--shape", "balanced", "--full", dir.file("nodes48"),
           dir.file("leaves48"), dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
}

TEST(WriteBackFaults, RefillInMemoryEndsWithTheOutputNamed) {
  // The outputs are released nodes first: its write-back, sync and close
  // come first.
  struct Case {
    const char* name;
    int leaves;
    SeamCall call;
    int count;
    const char* output;
  } cases[] = {
      {"write-back of the nodes output", 1000, SeamCall::kSyncRange, 1, "n48"},
      {"write-back of the leaves output", 1000, SeamCall::kSyncRange, 2, "l48"},
      {"sync of the nodes output", 1000, SeamCall::kSyncFile, 1, "n48"},
      {"sync of the leaves output", 1000, SeamCall::kSyncFile, 2, "l48"},
      {"close of the nodes output", 1000, SeamCall::kClose, 1, "n48"},
      {"close of the leaves output", 1000, SeamCall::kClose, 2, "l48"},
      // One leaf: the nodes output is empty, and only its length is synced.
      {"sync of an empty output", 1, SeamCall::kSyncFile, 1, "n48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    generate(dir, c.leaves);
    EXPECT_EXIT(
        {
          armSeam(c.call, c.count, EIO);
          refill(dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs"), dir.file("n48"),
                 dir.file("l48"));
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^ERROR: write " + dir.file(c.output) + kEio + "$");
  }
}

// How many of the whole pages in bytes [begin, end) of the file at path are
// in the page cache.
int residentPages(const std::string& path, size_t begin, size_t end) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  MappedInput f = mapInput(path);
  const size_t first = (begin + page - 1) / page, last = end / page;
  std::vector<unsigned char> in(last > first ? last - first : 0);
  if (!in.empty()) {
    // mincore takes a mutable address, and only reads the page tables.
    uint8_t* start = const_cast<uint8_t*>(f.view.data()) + first * page;
    EXPECT_EQ(::mincore(start, in.size() * page, in.data()), 0);
  }
  release(f);
  int n = 0;
  for (unsigned char b : in) n += b & 1;
  return n;
}

TEST(WriteBackFaults, WindowThatFailsStopsTheRunAndStaysInThePageCache) {
  // Four windows of 1000 leaves. A window's outputs start going to the disk
  // while the next one is hashed, and are waited for (leaves output, then
  // nodes output) while the one after it is: the first wait is that of
  // window 0's leaves, the third that of window 1's.
  TempDir dir;
  generate(dir, 4000);
  constexpr int64_t kWindow = 1000;
  constexpr size_t kWindowBytes = kWindow * kFullSize;
  MappedInput nodes = mapInput(dir.file("nodes16")), leaves = mapInput(dir.file("leaves16")),
              kvs = mapInput(dir.file("kvs"));
  struct Case {
    const char* name;
    SeamCall call;
    int count;
    const char* output;
    int failedWindow;  // whose leaves stretch failed, or -1
  } cases[] = {
      {"start of window 0's leaves", SeamCall::kStartRange, 1, "l48", -1},
      {"start of window 1's nodes", SeamCall::kStartRange, 4, "n48", -1},
      {"wait for window 0's leaves", SeamCall::kSyncRange, 1, "l48", 0},
      {"wait for window 0's nodes", SeamCall::kSyncRange, 2, "n48", -1},
      {"wait for window 1's leaves", SeamCall::kSyncRange, 3, "l48", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedOutput outNodes = mapOutput(dir.file("n48"), nodes.view.size() * 3);
    MappedOutput outLeaves = mapOutput(dir.file("l48"), leaves.view.size() * 3);
    armSeam(c.call, c.count, EIO);
    const TreeHashing got =
        hashTree(nodes, leaves, kvs, outNodes, outLeaves, 2, planFor(true, kWindow));
    armSeam(c.call, 0, 0);
    EXPECT_EQ(got.error + "\n", "write " + dir.file(c.output) + kEio);
    // The run stopped before the last window's branches: the root has no hash.
    EXPECT_EQ(hex(hashAt(outNodes.view, 3998), kDigestSize), std::string(64, '0'));
    release(outNodes, false);
    release(outLeaves, false);
    if (c.failedWindow < 0) continue;
    // Every whole page of the stretch that failed is still cached (a window
    // written back without a failure leaves the page cache at this point).
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t begin = c.failedWindow * kWindowBytes, end = begin + kWindowBytes;
    EXPECT_EQ(residentPages(dir.file("l48"), begin, end),
              static_cast<int>(end / page - (begin + page - 1) / page));
  }
  release(kvs);
  release(leaves);
  release(nodes);
}

TEST(WriteBackFaults, StripEndsWithTheOutputNamedAndNoSummary) {
  TempDir dir;
  generate(dir, 100);
  for (const SeamCall call : {SeamCall::kSyncFile, SeamCall::kClose}) {
    SCOPED_TRACE(static_cast<int>(call));
    EXPECT_EXIT(
        {
          armSeam(call, 1, EIO);
          strip(dir.file("leaves48"), dir.file("out16"), -1, 0);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^ERROR: write " + dir.file("out16") + kEio + "$");
  }
}

}  // namespace
}  // namespace merkfix::test
