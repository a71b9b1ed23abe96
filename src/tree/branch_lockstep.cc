// The scheduling of the branch phase: a window's complete subtrees cut into
// pieces that advance in lockstep on the workers, then the serial pass.
#include "tree/branch_lockstep.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>

#include "base/die.h"
#include "base/workers.h"
#include "hash/sha256.h"
#include "tree/preimage.h"
#include "tree/records.h"

namespace merkfix {

namespace {

int64_t sizeOf(rng r) { return r.hi - r.lo + 1; }

// Whether r is a non-empty range inside [floor, ceiling].
bool inside(rng r, int64_t floor, int64_t ceiling) {
  return floor <= r.lo && r.lo <= r.hi && r.hi <= ceiling;
}

// Hashes, in ascending order, the branches of [lo, hi) that no range covers.
// Returns false where a record names a child outside the files.
// Requires: ranges sorted by lo, disjoint and inside [lo, hi), each already
// hashed.
bool hashGaps(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
              const std::vector<rng>& ranges, int64_t lo, int64_t hi) {
  int64_t next = lo;
  for (const rng& r : ranges) {
    if (next < r.lo && !hashRange(nodes16, outLeaves, outNodes, next, r.lo - 1, 0)) return false;
    next = r.hi + 1;
  }
  return next >= hi || hashRange(nodes16, outLeaves, outNodes, next, hi - 1, 0);
}

// The hashing layer takes at most this many independent messages at once.
constexpr int64_t kLanes = 16;
// Lanes in use: a few times the kernel's width, up to kLanes. Each lane
// follows four streams (its records, its leaves' hashes, its children's and
// its own hash slots), and lanes beyond what the kernel needs to stay busy
// only add streams for the caches to keep: with the two-message SHA-NI
// kernel, 8 lanes hashed a tree's branches in 0.42 s on two processors where
// 16 took 0.49 s.
int64_t lanesInUse() { return std::min<int64_t>(kLanes, 4 * static_cast<int64_t>(sha256Lanes())); }
// Pieces per lane of every worker: enough that the longest-first order
// leaves little for the last lanes to do alone.
constexpr int64_t kPiecesPerLane = 8;
// How many steps (and leaves) ahead of each lane its records are prefetched.
constexpr int64_t kAhead = 8;
// Each split moves one branch into the serial pass; this bounds that pass.
constexpr int64_t kMaxSplits = 4096;

// Cuts the subtree ranges into smaller complete subtrees, always splitting
// the largest, until none is larger than `target` branches. Leaves them in
// pieces, largest first. Returns false when a record contradicts the layout:
// a piece reaching outside the range it was cut from, or one of several
// branches without a branch child.
// Requires: every range inside the nodes file.
bool cutIntoPieces(Bytes nodes16, const std::vector<rng>& ranges, int64_t target,
                   std::vector<rng>* pieces) {
  auto smaller = [](rng x, rng y) { return sizeOf(x) < sizeOf(y); };
  std::priority_queue<rng, std::vector<rng>, decltype(smaller)> heap(smaller, ranges);
  for (int64_t splits = 0; splits < kMaxSplits && !heap.empty() && sizeOf(heap.top()) > target;
       ++splits) {
    const rng r = heap.top();
    heap.pop();
    const Children c = children(readBranch(nodes16, r.hi), r.hi);
    int64_t branchChildren[2];
    int count = 0;
    if (!c.leftIsLeaf) branchChildren[count++] = c.left;
    if (!c.rightIsLeaf) branchChildren[count++] = r.hi - 1;
    if (count == 0) return false;
    // Each piece lies inside the one it was cut from, so every index read
    // here stays inside the nodes file.
    for (int k = 0; k < count; ++k) {
      if (!inside(rng{branchChildren[k], branchChildren[k]}, r.lo, r.hi - 1)) return false;
      const rng piece = subtreeOf(nodes16, branchChildren[k]);
      if (!inside(piece, r.lo, r.hi - 1)) return false;
      heap.push(piece);
    }
  }
  pieces->clear();
  pieces->reserve(heap.size());
  for (; !heap.empty(); heap.pop()) pieces->push_back(heap.top());
  return true;
}

// Whether ranges, sorted by lo, are pairwise disjoint.
bool disjoint(const std::vector<rng>& sorted) {
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].lo <= sorted[i - 1].hi) return false;
  }
  return true;
}

// One worker of the branch phase: up to lanesInUse() pieces advance side by side,
// one branch of each per step, so that every step hands the hashing layer
// independent messages. A lane whose piece is done takes the next piece of
// the shared list. A record that names a child outside its piece stops the
// worker and sets `changed`; the other workers take no more pieces then.
void hashPiecesInLockstep(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                          const std::vector<rng>& pieces, std::atomic<size_t>& taken,
                          std::atomic<bool>& changed, Progress* progress) {
  ProgressShare done(progress);
  auto next = [&] {
    return changed.load(std::memory_order_relaxed) ? pieces.size()
                                                   : taken.fetch_add(1, std::memory_order_relaxed);
  };
  if (sha256Lanes() == 1) {
    // Without a multi-buffer kernel nothing is gained by side-by-side
    // pieces, and one piece at a time keeps each child's hash in cache.
    for (size_t i; (i = next()) < pieces.size();) {
      if (!hashRange(nodes16, outLeaves, outNodes, pieces[i].lo, pieces[i].hi, pieces[i].lo)) {
        changed.store(true, std::memory_order_relaxed);
        return;
      }
      done.add(sizeOf(pieces[i]));
    }
    return;
  }
  const int64_t leafCount = static_cast<int64_t>(outLeaves.size() / kFullSize);
  const int64_t lanes = lanesInUse();
  rng lane[kLanes];       // the branches still to hash: lo advances
  int64_t floor[kLanes];  // the first branch of each lane's piece
  uint8_t preimages[kLanes][kBranchPreimageMax];
  HashJob jobs[kLanes];
  int64_t active = 0;
  bool more = true;
  for (;;) {
    while (more && active < lanes) {
      const size_t i = next();
      if (i < pieces.size()) {
        floor[active] = pieces[i].lo;
        lane[active++] = pieces[i];
      } else {
        more = false;
      }
    }
    if (active == 0) break;
    bool outOfPlace = false;
    for (int64_t i = 0; i < active; ++i) {
      const int64_t a = lane[i].lo;
      // Sixteen lanes are sixteen slow streams, too many for the hardware to
      // follow: the record and the hash slot a few steps ahead are asked for now.
      const int64_t ahead = std::min(a + kAhead, lane[i].hi);
      __builtin_prefetch(nodes16.data() + ahead * kStrippedSize);
      __builtin_prefetch(hashAt(outNodes, ahead), 1);
      const Branch b = readBranch(nodes16, a);
      // The lane's leaves come in ascending order as well, and a's last leaf
      // is a + pendingTrees + 1: the hash a few leaves on is asked for now.
      const uint8_t* leafAhead =
          hashAt(outLeaves, std::min(a + b.pendingTrees + 1 + kAhead, leafCount - 1));
      __builtin_prefetch(leafAhead);
      __builtin_prefetch(leafAhead + kDigestSize - 1);
      // A child out of place ends the worker, after this step's records.
      ChildSlots slots;
      outOfPlace |= !childSlots(b, a, floor[i], outLeaves, outNodes, &slots);
      // The record goes out with its hash, from the line just read.
      std::memcpy(outNodes.data() + static_cast<size_t>(a) * kFullSize,
                  nodes16.data() + static_cast<size_t>(a) * kStrippedSize, kStrippedSize);
      jobs[i] = HashJob{preimages[i], putBranchPreimage(preimages[i], b, slots.left, slots.right),
                        hashAt(outNodes, a)};
    }
    if (outOfPlace) {
      changed.store(true, std::memory_order_relaxed);
      return;
    }
    sha256Many(jobs, static_cast<size_t>(active));
    done.add(active);
    // Advance every lane; a finished one takes the last lane's place.
    for (int64_t i = 0; i < active;) {
      if (++lane[i].lo > lane[i].hi) {
        floor[i] = floor[active - 1];
        lane[i] = lane[--active];
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

bool hashBranchWindow(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo,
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
      std::max<int64_t>(1, inSubtrees / (int64_t{workers} * lanesInUse() * kPiecesPerLane));
  std::vector<rng> pieces;
  if (!cutIntoPieces(nodes16, subtrees, target, &pieces)) return false;
  std::vector<rng> byLo = pieces;
  std::sort(byLo.begin(), byLo.end(), [](rng x, rng y) { return x.lo < y.lo; });
  // Disjoint pieces: no two threads write one record.
  if (!disjoint(byLo)) return false;
  std::atomic<size_t> taken{0};
  std::atomic<bool> changed{false};
  Workers threads;
  const int started = static_cast<int>(std::min<size_t>(workers, pieces.size()));
  for (int w = 0; w < started; ++w) {
    threads.start([&] {
      hashPiecesInLockstep(nodes16, outLeaves, outNodes, pieces, taken, changed, progress);
    });
  }
  threads.join();
  die(threads.failure("ветки"));
  if (changed.load()) return false;

  // The serial pass, over the window's branches outside the pieces: a branch
  // left for it has children that lie in a piece (final after the join), in
  // an earlier window, or that were left for it too and have smaller indices
  // (hashed earlier in this same ascending pass).
  const bool complete = hashGaps(nodes16, outLeaves, outNodes, byLo, lo, hi);
  if (progress != nullptr) {
    int64_t inPieces = 0;
    for (const rng& p : pieces) inPieces += sizeOf(p);
    progress->add(hi - lo - inPieces);
  }
  return complete;
}

BranchHashing hashBranches(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes,
                           int64_t branchCount, int workers, Progress* progress) {
  const bool complete =
      hashBranchWindow(nodes16, outLeaves, outNodes, 0, branchCount, workers, progress);
  const std::optional<BranchCounts> counts = countSubtrees(nodes16, branchCount, workers);
  return BranchHashing{counts.value_or(BranchCounts{}), !counts || !complete};
}

}  // namespace merkfix
