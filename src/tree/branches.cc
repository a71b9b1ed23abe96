// The branch phase: the subtrees of a window chosen and cut into pieces,
// the pieces hashed in lockstep on the workers, then the spine.
#include "tree/branches.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>

#include "base/workers.h"
#include "hash/sha256.h"
#include "io/pages_ahead.h"
#include "tree/preimage.h"
#include "tree/records.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {

// Where branch a's children hash slots are, once its record b (read once, by
// the caller) is known to name a branch child inside [floor, a) and leaf
// children inside outLeaves. Every record passed checkBranches before the
// run, so a record that fails here was rewritten under the run: returns
// false then, and the phase stops rather than read or write outside a
// mapping, or read a slot that another thread is writing. Either way both
// slots may be read: a child out of place is given branch a's own slot, so
// that a caller with several branches in hand can stop after all of them.
// Inline and without a jump on which child is a leaf, which differs from
// branch to branch without a pattern: with putBranchPreimage inline too, the
// branch phase's lanes spend less time than with the jumps and the calls
// (the branch phase of refill_bench's random trees).
struct ChildSlots {
  const uint8_t* left;
  const uint8_t* right;
};
inline bool childSlots(const Branch& b, int64_t a, int64_t floor, MutableBytes outLeaves,
                       MutableBytes outNodes, ChildSlots* out) {
  const int64_t leafCount = static_cast<int64_t>(outLeaves.size() / kFullSize);
  const Children c = children(b, a);
  // Leaf indices come from 32-bit fields: never negative.
  const bool leftOk =
      (c.leftIsLeaf & (c.left < leafCount)) | (!c.leftIsLeaf & (c.left >= floor) & (c.left < a));
  const bool rightOk =
      (c.rightIsLeaf & (c.right < leafCount)) | (!c.rightIsLeaf & (c.right >= floor));
  const uint8_t* const own = hashAt(outNodes, a);
  const uint8_t* const left = (c.leftIsLeaf ? outLeaves.data() : outNodes.data()) +
                              static_cast<size_t>(leftOk ? c.left : 0) * kFullSize + kStrippedSize;
  const uint8_t* const right = (c.rightIsLeaf ? outLeaves.data() : outNodes.data()) +
                               static_cast<size_t>(rightOk ? c.right : 0) * kFullSize +
                               kStrippedSize;
  out->left = leftOk ? left : own;
  out->right = rightOk ? right : own;
  return leftOk & rightOk;
}

// The branches of the complete subtree rooted at branch c, as its record
// states them.
// Requires: c < the branch count.
rng subtreeOf(Bytes nodes16, int64_t c) {
  return rng{firstBranchUnder(readBranch(nodes16, c), c), c};
}

// The ranges sorted by lo.
std::vector<rng> byLo(std::vector<rng> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](rng x, rng y) { return x.lo < y.lo; });
  return ranges;
}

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
// Lanes in use: the kernel's width, up to kLanes. Each lane follows four
// streams (its records, its leaves' hashes, its children's and its own hash
// slots); lanes beyond the kernel's width only add streams for the caches to
// keep (four times the width gained nothing on the two-message SHA-NI
// kernel: refill_bench random-10000000, PINS="11,12 all").
int64_t lanesInUse() { return std::min<int64_t>(kLanes, static_cast<int64_t>(sha256Lanes())); }
// Pieces per lane of every worker: enough that the longest-first order
// leaves little for the last lanes to do alone.
constexpr int64_t kPiecesPerLane = 8;
// How many steps (and leaves) ahead of each lane its records are prefetched
// (refill_bench random-10000000, PINS="11,12 all": the processor time).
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
      // The lane's leaves come in ascending order as well: the hash a few
      // leaves past a's last is asked for now.
      const uint8_t* leafAhead =
          hashAt(outLeaves, std::min(lastLeafUnder(b, a) + kAhead, leafCount - 1));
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

void readyBranchPages(MutableBytes outNodes, int64_t lo, int64_t hi) {
  if (lo >= hi) return;
  PagesAhead(outNodes, static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kWrite)
      .reach(static_cast<size_t>(hi) * kFullSize);
}

int64_t branchesBefore(Bytes nodes16, int64_t branchCount, int64_t leafEnd) {
  // The last leaf under branch a never decreases with a in the post-order
  // layout: the branches whose leaves all lie below
  // leafEnd are a prefix of the nodes file.
  int64_t lo = 0, hi = branchCount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (lastLeafUnder(readBranch(nodes16, mid), mid) < leafEnd) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool hashRange(Bytes nodes16, MutableBytes outLeaves, MutableBytes outNodes, int64_t lo, int64_t hi,
               int64_t floor) {
  // Children precede parents in the nodes file, so one ascending pass hashes
  // a whole subtree. A branch preimage is at most 78 bytes, so one fixed
  // buffer serves every branch.
  uint8_t preimage[kBranchPreimageMax];
  for (int64_t a = lo; a <= hi; ++a) {
    const Branch b = readBranch(nodes16, a);
    ChildSlots slots;
    if (!childSlots(b, a, floor, outLeaves, outNodes, &slots)) return false;
    const size_t len = putBranchPreimage(preimage, b, slots.left, slots.right);
    std::memcpy(outNodes.data() + static_cast<size_t>(a) * kFullSize,
                nodes16.data() + static_cast<size_t>(a) * kStrippedSize, kStrippedSize);
    sha256(preimage, len, hashAt(outNodes, a));
  }
  return true;
}

bool collectSubtrees(Bytes nodes16, int64_t lo, int64_t hi, int workers,
                     std::vector<rng>* subtrees) {
  // The complete subtrees inside [lo, hi), found from the top down: a branch
  // whose subtree starts at or after lo roots one, and the scan goes on below
  // it; a branch whose subtree reaches below lo has children hashed in an
  // earlier window and is left for the serial pass. The branch just below
  // either kind in the post-order layout roots the subtree before it.
  std::vector<rng> whole;
  int64_t inSubtrees = 0;
  for (int64_t a = hi - 1; a >= lo;) {
    const int64_t first = subtreeOf(nodes16, a).lo;
    if (first >= lo && first <= a) {
      whole.push_back(rng{first, a});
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
  if (!cutIntoPieces(nodes16, whole, target, subtrees)) return false;
  // Disjoint subtrees: no two threads write one record.
  return disjoint(byLo(*subtrees));
}

Error hashBranches(const MappedInput& nodes, MutableBytes outLeaves, MutableBytes outNodes,
                   int64_t lo, int64_t hi, int workers, Progress* progress) {
  const Bytes nodes16 = nodes.view;
  const Error changedError = changedMessage(nodes.path);
  std::vector<rng> pieces;
  if (!collectSubtrees(nodes16, lo, hi, workers, &pieces)) return changedError;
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
  if (Error err = threads.failure("ветки"); !err.empty()) return err;
  if (changed.load()) return changedError;

  // The serial pass, over the window's branches outside the pieces: a branch
  // left for it has children that lie in a piece (final after the join), in
  // an earlier window, or that were left for it too and have smaller indices
  // (hashed earlier in this same ascending pass).
  const bool complete = hashGaps(nodes16, outLeaves, outNodes, byLo(pieces), lo, hi);
  if (progress != nullptr) {
    int64_t inPieces = 0;
    for (const rng& p : pieces) inPieces += sizeOf(p);
    progress->add(hi - lo - inPieces);
  }
  return complete ? Error() : changedError;
}

}  // namespace merkfix
