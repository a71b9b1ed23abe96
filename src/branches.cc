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

namespace {

// The frontier of collectSubtrees, grown from the subtree rooted at `root`.
std::vector<int64_t> frontierFrom(Bytes nodes16, int64_t root, int64_t target) {
  std::vector<int64_t> frontier = {root};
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

// The ranges of the subtrees rooted at `roots`, by ascending lo.
std::vector<rng> rangesOf(Bytes nodes16, const std::vector<int64_t>& roots) {
  std::vector<rng> ranges;
  ranges.reserve(roots.size());
  for (int64_t c : roots) {
    const int64_t leafCount = readBranch(nodes16, c).leafCount;
    ranges.push_back(rng{std::max<int64_t>(0, c - leafCount + 2), c});
  }
  std::sort(ranges.begin(), ranges.end(), [](rng x, rng y) { return x.lo < y.lo; });
  return ranges;
}

// Hashes, in ascending order, the branches of [lo, hi] that no range covers:
// the ancestors of the ranges. Returns how many there were.
// Requires: ranges sorted by lo, inside [lo, hi], each already hashed.
int64_t hashGaps(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                 const std::vector<rng>& ranges, int64_t lo, int64_t hi) {
  int64_t next = lo, count = 0;
  for (const rng& r : ranges) {
    if (next < r.lo) {
      hashRange(nodes16, outLeaves, outNodes, next, r.lo - 1);
      count += r.lo - next;
    }
    next = r.hi + 1;
  }
  if (next <= hi) {
    hashRange(nodes16, outLeaves, outNodes, next, hi);
    count += hi - next + 1;
  }
  return count;
}

// Branches of a subtree hashed side by side: the subtree is cut again into
// this many smaller subtrees, which advance in lockstep, one branch of each
// per step, so that every step hands the hashing layer independent messages.
constexpr int64_t kLanes = 16;
constexpr int64_t kInnerTarget = 8 * kLanes;
// Below this size a subtree is hashed branch by branch.
constexpr int64_t kLockstepMin = 4 * kInnerTarget;

void hashRangesInLockstep(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          const std::vector<rng>& ranges) {
  rng lane[kLanes];
  uint8_t preimages[kLanes][kBranchPreimageMax];
  HashJob jobs[kLanes];
  size_t nextRange = 0;
  int64_t active = 0;
  for (;;) {
    while (active < kLanes && nextRange < ranges.size()) lane[active++] = ranges[nextRange++];
    if (active == 0) break;
    for (int64_t i = 0; i < active; ++i) {
      const int64_t a = lane[i].lo;
      const Branch b = readBranch(nodes16, a);
      const Children c = children(b, a);
      const uint8_t* left = hashAt(c.leftIsLeaf ? outLeaves : outNodes, c.left);
      const uint8_t* right = hashAt(c.rightIsLeaf ? outLeaves : outNodes, c.right);
      jobs[i] = HashJob{preimages[i], putBranchPreimage(preimages[i], b, left, right),
                        hashAt(outNodes, a)};
    }
    sha256Many(jobs, static_cast<size_t>(active));
    // Advance every lane; a finished one takes the last lane's place.
    for (int64_t i = 0; i < active;) {
      if (++lane[i].lo > lane[i].hi) {
        lane[i] = lane[--active];
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

std::vector<int64_t> collectSubtrees(Bytes nodes16, int64_t branchCount, int64_t target) {
  return frontierFrom(nodes16, branchCount - 1, target);
}

void hashSubtree(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, rng r) {
  if (r.hi - r.lo + 1 < kLockstepMin) {
    hashRange(nodes16, outLeaves, outNodes, r.lo, r.hi);
    return;
  }
  const std::vector<rng> inner = rangesOf(nodes16, frontierFrom(nodes16, r.hi, kInnerTarget));
  hashRangesInLockstep(nodes16, outLeaves, outNodes, inner);
  hashGaps(nodes16, outLeaves, outNodes, inner, r.lo, r.hi);
}

BranchCounts hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          int64_t branchCount, int workers) {
  if (branchCount == 0) return {};
  const std::vector<rng> ranges =
      rangesOf(nodes16, collectSubtrees(nodes16, branchCount, 8 * int64_t{workers}));

  std::latch done(static_cast<std::ptrdiff_t>(ranges.size()));
  std::counting_semaphore<> slots(workers);
  std::vector<std::thread> threads;
  threads.reserve(ranges.size());
  for (const rng& r : ranges) {
    slots.acquire();
    threads.emplace_back([&, r] {
      hashSubtree(nodes16, outLeaves, outNodes, r);
      slots.release();
      done.count_down();
    });
  }
  done.wait();
  for (std::thread& t : threads) t.join();

  // The spine pass: a spine branch's children lie in a range (final after
  // the wait) or are spine branches with smaller indices (hashed earlier in
  // this same ascending pass), so it must run serially and in order.
  const int64_t spine = hashGaps(nodes16, outLeaves, outNodes, ranges, 0, branchCount - 1);
  return BranchCounts{static_cast<int64_t>(ranges.size()), spine};
}

}  // namespace merkfix
