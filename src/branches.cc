// collectSubtrees, hashRange and the scheduling of the branch phase.
#include "branches.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <queue>
#include <utility>

#include "pages_ahead.h"
#include "preimage.h"
#include "records.h"
#include "sha256.h"
#include "workers.h"

namespace merkfix {

namespace {

// Writes the branch record a into its full record in outNodes; its hash goes
// into the same record right after, so each output page is written once.
void putRecord(Bytes nodes16, MutableBytes outNodes, int64_t a) {
  std::memcpy(outNodes.data() + static_cast<size_t>(a) * kFullSize,
              nodes16.data() + static_cast<size_t>(a) * kStrippedSize, kStrippedSize);
}

}  // namespace

void hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
               int64_t hi) {
  // Children precede parents in the nodes file, so one ascending pass hashes
  // a whole subtree. A branch preimage is at most 78 bytes, so one fixed
  // buffer serves every branch.
  uint8_t preimage[kBranchPreimageMax];
  PagesAhead outAhead(outNodes, static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kWrite);
  for (int64_t a = lo; a <= hi; ++a) {
    outAhead.reach(static_cast<size_t>(a + 1) * kFullSize);
    putRecord(nodes16, outNodes, a);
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

namespace {

// The branches of the complete subtree rooted at c.
rng subtreeOf(Bytes nodes16, int64_t c) {
  return rng{c - int64_t{readBranch(nodes16, c).leafCount} + 2, c};
}

int64_t sizeOf(rng r) { return r.hi - r.lo + 1; }

// Hashes, in ascending order, the branches of [lo, hi) that no range covers.
// Requires: ranges sorted by lo, disjoint and inside [lo, hi), each already
// hashed.
void hashGaps(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
              const std::vector<rng>& ranges, int64_t lo, int64_t hi) {
  int64_t next = lo;
  for (const rng& r : ranges) {
    if (next < r.lo) hashRange(nodes16, outLeaves, outNodes, next, r.lo - 1);
    next = r.hi + 1;
  }
  if (next < hi) hashRange(nodes16, outLeaves, outNodes, next, hi - 1);
}

// The hashing layer takes this many independent messages at once.
constexpr int64_t kLanes = 16;
// Pieces per lane of every worker: enough that the longest-first order
// leaves little for the last lanes to do alone.
constexpr int64_t kPiecesPerLane = 8;
// How many steps (and leaves) ahead of each lane its records are prefetched.
constexpr int64_t kAhead = 8;
// Each split moves one branch into the serial pass; this bounds that pass.
constexpr int64_t kMaxSplits = 4096;

// Cuts the subtree ranges into smaller complete subtrees, always splitting
// the largest, until none is larger than `target` branches. Returns them
// largest first.
std::vector<rng> cutIntoPieces(Bytes nodes16, const std::vector<rng>& ranges, int64_t target) {
  auto smaller = [](rng x, rng y) { return sizeOf(x) < sizeOf(y); };
  std::priority_queue<rng, std::vector<rng>, decltype(smaller)> heap(smaller, ranges);
  for (int64_t splits = 0; splits < kMaxSplits && !heap.empty() && sizeOf(heap.top()) > target;
       ++splits) {
    const rng r = heap.top();
    heap.pop();
    const Children c = children(readBranch(nodes16, r.hi), r.hi);
    if (!c.leftIsLeaf) heap.push(subtreeOf(nodes16, c.left));
    if (!c.rightIsLeaf) heap.push(subtreeOf(nodes16, r.hi - 1));
  }
  std::vector<rng> pieces;
  pieces.reserve(heap.size());
  for (; !heap.empty(); heap.pop()) pieces.push_back(heap.top());
  return pieces;
}

// One worker of the branch phase: up to kLanes pieces advance side by side,
// one branch of each per step, so that every step hands the hashing layer
// independent messages. A lane whose piece is done takes the next piece of
// the shared list.
void hashPiecesInLockstep(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          const std::vector<rng>& pieces, std::atomic<size_t>& taken,
                          Progress* progress) {
  ProgressShare done(progress);
  if (sha256Lanes() == 1) {
    // Without a multi-buffer kernel nothing is gained by side-by-side
    // pieces, and one piece at a time keeps each child's hash in cache.
    for (size_t i; (i = taken.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
      hashRange(nodes16, outLeaves, outNodes, pieces[i].lo, pieces[i].hi);
      done.add(sizeOf(pieces[i]));
    }
    return;
  }
  const int64_t leafCount = static_cast<int64_t>(outLeaves.size() / kFullSize);
  rng lane[kLanes];
  // Each lane writes its piece's records front to back.
  std::optional<PagesAhead> outAhead[kLanes];
  uint8_t preimages[kLanes][kBranchPreimageMax];
  HashJob jobs[kLanes];
  int64_t active = 0;
  bool more = true;
  for (;;) {
    while (more && active < kLanes) {
      const size_t i = taken.fetch_add(1, std::memory_order_relaxed);
      if (i < pieces.size()) {
        outAhead[active].emplace(outNodes, static_cast<size_t>(pieces[i].lo) * kFullSize,
                                 PagesAhead::Use::kWrite);
        lane[active++] = pieces[i];
      } else {
        more = false;
      }
    }
    if (active == 0) break;
    for (int64_t i = 0; i < active; ++i) {
      const int64_t a = lane[i].lo;
      // Sixteen lanes are sixteen slow streams, too many for the hardware to
      // follow: the record and the hash slot a few steps ahead are asked for now.
      const int64_t ahead = std::min(a + kAhead, lane[i].hi);
      __builtin_prefetch(nodes16.data() + ahead * kStrippedSize);
      __builtin_prefetch(hashAt(outNodes, ahead), 1);
      outAhead[i]->reach(static_cast<size_t>(a + 1) * kFullSize);
      putRecord(nodes16, outNodes, a);
      const Branch b = readBranch(nodes16, a);
      const Children c = children(b, a);
      // The lane's leaves come in ascending order as well, and a's last leaf
      // is a + pendingTrees + 1: the hash a few leaves on is asked for now.
      const uint8_t* leafAhead =
          hashAt(outLeaves, std::min(a + b.pendingTrees + 1 + kAhead, leafCount - 1));
      __builtin_prefetch(leafAhead);
      __builtin_prefetch(leafAhead + kDigestSize - 1);
      const uint8_t* left = hashAt(c.leftIsLeaf ? outLeaves : outNodes, c.left);
      const uint8_t* right = hashAt(c.rightIsLeaf ? outLeaves : outNodes, c.right);
      jobs[i] = HashJob{preimages[i], putBranchPreimage(preimages[i], b, left, right),
                        hashAt(outNodes, a)};
    }
    sha256Many(jobs, static_cast<size_t>(active));
    done.add(active);
    // Advance every lane; a finished one takes the last lane's place.
    for (int64_t i = 0; i < active;) {
      if (++lane[i].lo > lane[i].hi) {
        lane[i] = lane[--active];
        outAhead[i] = std::move(outAhead[active]);
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd) {
  // The last leaf under branch a, a + pendingTrees + 1, never decreases with
  // a in the post-order layout: the branches whose leaves all lie below
  // leafEnd are a prefix of the nodes file.
  int64_t lo = 0, hi = branchCount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + readBranch(nodes16, mid).pendingTrees + 1 < leafEnd) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

BranchCounts countSubtrees(Bytes nodes16, int64_t branchCount, int workers) {
  if (branchCount == 0) return {};
  BranchCounts counts{0, branchCount};
  for (int64_t c : collectSubtrees(nodes16, branchCount, 8 * int64_t{workers})) {
    ++counts.subtrees;
    counts.spine -= sizeOf(subtreeOf(nodes16, c));
  }
  return counts;
}

void hashBranchWindow(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
                      int64_t hi, int workers, Progress* progress) {
  // The complete subtrees inside [lo, hi), found from the top down: a branch
  // whose subtree starts at or after lo roots one, and the scan goes on below
  // it; a branch whose subtree reaches below lo has children hashed in an
  // earlier window and is left for the serial pass. The branch just below
  // either kind in the post-order layout roots the subtree before it.
  std::vector<rng> subtrees;
  int64_t inSubtrees = 0;
  for (int64_t a = hi - 1; a >= lo;) {
    const int64_t first = subtreeOf(nodes16, a).lo;
    if (first >= lo && first <= a) {
      subtrees.push_back(rng{first, a});
      inSubtrees += a - first + 1;
      a = first - 1;
    } else {
      --a;
    }
  }

  // The subtrees are hashed as many smaller pieces, largest first, shared by
  // all workers: subtrees of a random tree differ widely in size, and one
  // thread per subtree would leave the other processors idle while the
  // largest is hashed alone.
  const int64_t target =
      std::max<int64_t>(1, inSubtrees / (int64_t{workers} * kLanes * kPiecesPerLane));
  std::vector<rng> pieces = cutIntoPieces(nodes16, subtrees, target);
  std::atomic<size_t> taken{0};
  Workers threads;
  const int started = static_cast<int>(std::min<size_t>(workers, pieces.size()));
  for (int w = 0; w < started; ++w) {
    threads.start(
        [&] { hashPiecesInLockstep(nodes16, outLeaves, outNodes, pieces, taken, progress); });
  }
  threads.join();

  // The serial pass, over the window's branches outside the pieces: a branch
  // left for it has children that lie in a piece (final after the join), in
  // an earlier window, or that were left for it too and have smaller indices
  // (hashed earlier in this same ascending pass).
  std::sort(pieces.begin(), pieces.end(), [](rng x, rng y) { return x.lo < y.lo; });
  hashGaps(nodes16, outLeaves, outNodes, pieces, lo, hi);
  if (progress != nullptr) {
    int64_t inPieces = 0;
    for (const rng& p : pieces) inPieces += sizeOf(p);
    progress->add(hi - lo - inPieces);
  }
}

BranchCounts hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          int64_t branchCount, int workers, Progress* progress) {
  hashBranchWindow(nodes16, outLeaves, outNodes, 0, branchCount, workers, progress);
  return countSubtrees(nodes16, branchCount, workers);
}

}  // namespace merkfix
