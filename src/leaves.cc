// The leaf workers: value digests and leaf hashes, many leaves at a time.
#include "leaves.h"

#include <algorithm>
#include <cstring>

#include "pages_ahead.h"
#include "preimage.h"
#include "records.h"
#include "sha256.h"

namespace merkfix {

namespace {

// Leaves are hashed in groups so that the hashing layer can work on many
// independent messages at once: first the value digests of a group, then
// its leaf preimages.
constexpr int64_t kGroup = 64;
// A group ends early once its preimages fill this much of the buffer, so that
// long keys (or many leaves sharing one long entry) keep the buffer bounded
// by the longest single preimage.
constexpr size_t kArenaSoftLimit = size_t{256} << 10;
// How many leaves ahead a kv entry is prefetched.
constexpr int64_t kPrefetchAhead = 16;

}  // namespace

Block leafBlock(int64_t leafCount, int workers, int worker) {
  const int64_t c = (leafCount + workers - 1) / workers;
  const int64_t lo = std::min(leafCount, c * worker);
  return Block{lo, std::min(leafCount, c * (worker + 1))};
}

int64_t hashLeaves(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int64_t lo, int64_t hi,
                   bool releaseInputs, Progress* progress) {
  ProgressShare done(progress);
  Entry entries[kGroup];
  uint32_t versions[kGroup];
  uint8_t valueDigests[kGroup][kDigestSize];
  size_t offsets[kGroup];
  HashJob jobs[kGroup];
  std::vector<uint8_t> arena(kArenaSoftLimit + leafPreimageBound(256));
  // The leaf records, their kv entries (in leaf order in any file the store
  // writes) and the output are all used front to back.
  const PagesAhead::Use read = releaseInputs ? PagesAhead::Use::kReadOnce : PagesAhead::Use::kRead;
  PagesAhead leavesAhead(leaves16, static_cast<size_t>(lo) * kStrippedSize, read);
  PagesAhead kvsAhead(kvs, 0, read);
  PagesAhead outAhead(outLeaves, static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kWrite);

  for (int64_t first = lo; first < hi;) {
    // Decode and check a group of leaves, then hash their values.
    int64_t n = 0;
    size_t arenaUsed = 0;
    while (n < kGroup && first + n < hi && arenaUsed < kArenaSoftLimit) {
      const int64_t i = first + n;
      leavesAhead.reach(static_cast<size_t>(i + 1) * kStrippedSize);
      if (i + kPrefetchAhead < hi && !kvs.empty()) {
        // The kv entry a few leaves on: its first two cache lines.
        const uint64_t next = readLeaf(leaves16, i + kPrefetchAhead).entryOffset;
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next, kvs.size() - 1));
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next + 64, kvs.size() - 1));
      }
      const Leaf leaf = readLeaf(leaves16, i);
      if (!readEntry(kvs, leaf, &entries[n])) return i;
      kvsAhead.follow(leaf.entryOffset, static_cast<size_t>(entries[n].value.data() +
                                                            entries[n].value.size() - kvs.data()));
      versions[n] = leaf.version;
      offsets[n] = arenaUsed;
      arenaUsed += leafPreimageBound(leaf.keyLength);
      jobs[n] = HashJob{entries[n].value.data(), entries[n].value.size(), valueDigests[n]};
      ++n;
    }
    sha256Many(jobs, static_cast<size_t>(n));

    if (arena.size() < arenaUsed) arena.resize(arenaUsed);
    outAhead.reach(static_cast<size_t>(first + n) * kFullSize);
    for (int64_t j = 0; j < n; ++j) {
      uint8_t* pre = arena.data() + offsets[j];
      const size_t len = putLeafPreimage(pre, versions[j], entries[j].key, valueDigests[j]);
      jobs[j] = HashJob{pre, len, hashAt(outLeaves, first + j)};
      std::memcpy(outLeaves.data() + static_cast<size_t>(first + j) * kFullSize,
                  leaves16.data() + static_cast<size_t>(first + j) * kStrippedSize, kStrippedSize);
    }
    sha256Many(jobs, static_cast<size_t>(n));
    done.add(n);
    first += n;
  }
  return -1;
}

LeafPhase::LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers,
                     Progress* progress)
    : LeafPhase(leaves16, kvs, outLeaves, workers,
                Block{0, static_cast<int64_t>(leaves16.size() / kStrippedSize)}, false, progress) {}

LeafPhase::LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers, Block range,
                     bool releaseInputs, Progress* progress)
    : failures_(workers, -1) {
  std::vector<Block> busy(workers);  // each worker's block; empty ones start no worker
  int started = 0;
  for (int w = 0; w < workers; ++w) {
    const Block b = leafBlock(range.hi - range.lo, workers, w);
    busy[w] = Block{range.lo + b.lo, range.lo + b.hi};
    if (b.lo < b.hi) ++started;
  }
  done_ = std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(started));
  for (int w = 0; w < workers; ++w) {
    const Block b = busy[w];
    if (b.lo >= b.hi) continue;
    threads_.start([=, this] {
      failures_[w] = hashLeaves(leaves16, kvs, outLeaves, b.lo, b.hi, releaseInputs, progress);
      done_->count_down();
    });
  }
}

int64_t LeafPhase::wait() {
  done_->wait();
  threads_.join();
  int64_t first = -1;
  for (int64_t f : failures_) {
    if (f >= 0 && (first < 0 || f < first)) first = f;
  }
  return first;
}

}  // namespace merkfix
