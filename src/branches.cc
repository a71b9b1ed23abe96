// collectSubtrees, hashRange and the scheduling of the branch phase.
#include "branches.h"

#include <algorithm>
#include <latch>
#include <semaphore>
#include <thread>

#include "preimage.h"
#include "records.h"
#include "sha256.h"

namespace merkfix {

void hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
               int64_t hi) {
  // Children precede parents in the nodes file, so one ascending pass hashes
  // a whole subtree. A branch preimage is at most 78 bytes, so one fixed
  // buffer serves every branch.
  uint8_t preimage[kBranchPreimageMax];
  for (int64_t a = lo; a <= hi; ++a) {
    const Branch b = readBranch(nodes16, a);
    const Children c = children(b, a);
    const uint8_t* left = hashAt(c.leftIsLeaf ? outLeaves : outNodes, c.left);
    const uint8_t* right = hashAt(c.rightIsLeaf ? outLeaves : outNodes, c.right);
    const size_t len = putBranchPreimage(preimage, b, left, right);
    sha256(preimage, len, hashAt(outNodes, a));
  }
}

std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target) {
  std::vector<int64_t> frontier = {branchCount - 1};
  while (static_cast<int64_t>(frontier.size()) < target) {
    std::vector<int64_t> next;
    bool grew = false;
    for (int64_t e : frontier) {
      const Children c = children(readBranch(nodes16, e), e);
      if (c.leftIsLeaf && c.rightIsLeaf) {
        next.push_back(e);
        continue;
      }
      if (!c.leftIsLeaf) next.push_back(c.left);
      if (!c.rightIsLeaf) next.push_back(e - 1);
      grew = true;
    }
    if (!grew) break;
    frontier = std::move(next);
  }
  return frontier;
}

BranchCounts hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          int64_t branchCount, int workers) {
  if (branchCount == 0) return {};
  std::vector<rng> ranges;
  for (int64_t c : collectSubtrees(nodes16, branchCount, 8 * int64_t{workers})) {
    const int64_t leafCount = readBranch(nodes16, c).leafCount;
    ranges.push_back(rng{std::max<int64_t>(0, c - leafCount + 2), c});
  }
  std::sort(ranges.begin(), ranges.end(), [](rng x, rng y) { return x.lo < y.lo; });

  std::latch done(static_cast<std::ptrdiff_t>(ranges.size()));
  std::counting_semaphore<> slots(workers);
  std::vector<std::thread> threads;
  threads.reserve(ranges.size());
  for (const rng& r : ranges) {
    slots.acquire();
    threads.emplace_back([&, r] {
      hashRange(nodes16, outLeaves, outNodes, r.lo, r.hi);
      slots.release();
      done.count_down();
    });
  }
  done.wait();
  for (std::thread& t : threads) t.join();

  // The spine pass: a spine branch's children lie in a range (final after
  // the wait) or are spine branches with smaller indices (hashed earlier in
  // this same ascending pass), so it must run serially and in order.
  BranchCounts counts{static_cast<int64_t>(ranges.size()), 0};
  int64_t next = 0;
  for (const rng& r : ranges) {
    if (next < r.lo) {
      hashRange(nodes16, outLeaves, outNodes, next, r.lo - 1);
      counts.spine += r.lo - next;
    }
    next = r.hi + 1;
  }
  if (next < branchCount) {
    hashRange(nodes16, outLeaves, outNodes, next, branchCount - 1);
    counts.spine += branchCount - next;
  }
  return counts;
}

}  // namespace merkfix
