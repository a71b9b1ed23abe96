// Refill's leaf phase: every leaf's full record, hashed by up to W workers on
// contiguous blocks of leaves.
#include "tree/leaves.h"

#include <algorithm>

#include "io/page_plan.h"
#include "io/pages_ahead.h"
#include "tree/leaf_hasher.h"
#include "tree/records.h"

namespace merkfix {

// Cuts a range of leaves into contiguous blocks, one thread per block, and builds each 48-byte
// record from the 16 stripped bytes and the hash handed back by hashLeafGroups. The constructor
// starts the threads, and wait joins them before it reads the slots where they left their results.
// Block sizes round up, so the last blocks may be empty: 5 leaves on 4 workers give [0,2), [2,4),
// [4,5) and [5,5).
Block leafBlock(int64_t leafCount, int workers, int worker) {
  const int64_t c = (leafCount + workers - 1) / workers;
  const int64_t lo = std::min(leafCount, c * worker);
  return Block{lo, std::min(leafCount, c * (worker + 1))};
}

int64_t hashLeaves(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int64_t lo, int64_t hi,
                   PagesAhead::Use inputs, Progress* progress) {
  ProgressShare done(progress);
  const LeafInput in{leaves16, kStrippedSize, kvs, inputs};
  LeafScratch scratch;  // this worker's, for its block
  return hashLeafRecords(in, lo, hi, scratch, outLeaves, [&](int64_t n) { done.add(n); });
}

namespace {

// Leaves per stretch whose room a worker reserves before it hashes them.
constexpr int64_t kRoomLeaves = static_cast<int64_t>(pages::kWriterRoomStretch / kFullSize);

uint64_t recordBytes(int64_t records) { return static_cast<uint64_t>(records) * kFullSize; }

}  // namespace

LeafPhase::LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers, Block range,
                     PagesAhead::Use inputs, Progress* progress, OutputRooms rooms)
    : pastEnd_(workers, -1), noRoom_(workers) {
  const int64_t leafCount = range.hi - range.lo;
  const int64_t branchCount = rooms.branches.hi - rooms.branches.lo;
  for (int w = 0; w < workers; ++w) {
    const Block b = leafBlock(leafCount, workers, w);
    if (b.lo == b.hi) continue;  // an empty block starts no worker
    const int64_t lo = range.lo + b.lo, hi = range.lo + b.hi;
    if (rooms.leaves == nullptr) {
      threads_.start([=, this] {
        pastEnd_[w] = hashLeaves(leaves16, kvs, outLeaves, lo, hi, inputs, progress);
      });
      continue;
    }
    // This block's share of the branch records: as many as its leaves, from
    // the same place on; the last block takes the rest.
    const int64_t nodesLo = rooms.branches.lo + std::min(b.lo, branchCount);
    const int64_t nodesHi =
        rooms.branches.lo + (b.hi == leafCount ? branchCount : std::min(b.hi, branchCount));
    threads_.start([=, this] {
      Refused& refused = noRoom_[w];
      for (int64_t at = lo; at < hi; at = std::min(hi, at + kRoomLeaves)) {
        const int64_t next = std::min(hi, at + kRoomLeaves);
        const int64_t nodesAt = std::min(nodesHi, nodesLo + (at - lo));
        const int64_t nodesNext = next == hi ? nodesHi : std::min(nodesHi, nodesLo + (next - lo));
        // Once some room is refused nothing more is hashed, but the branch
        // records' stretches are still tried: the refusal then names the
        // nodes output whenever its records cannot all have room, whatever
        // order the workers came in.
        if (rooms.nodes != nullptr && refused.nodes.empty()) {
          refused.nodes =
              reserveRoom(*rooms.nodes, recordBytes(nodesAt), recordBytes(nodesNext - nodesAt));
          if (!refused.nodes.empty()) stop_.store(true);
        }
        if (stop_.load(std::memory_order_relaxed)) continue;
        refused.leaves = reserveRoom(*rooms.leaves, recordBytes(at), recordBytes(next - at));
        if (!refused.leaves.empty()) {
          stop_.store(true);
          continue;
        }
        pastEnd_[w] = hashLeaves(leaves16, kvs, outLeaves, at, next, inputs, progress);
        if (pastEnd_[w] >= 0) return;
      }
    });
  }
}

int64_t LeafPhase::wait(Error* failure) {
  threads_.join();
  *failure = threads_.failure("листья");
  for (Refused& refused : noRoom_) {
    if (failure->empty()) *failure = std::move(refused.nodes);
  }
  for (Refused& refused : noRoom_) {
    if (failure->empty()) *failure = std::move(refused.leaves);
  }
  int64_t first = -1;
  for (int64_t f : pastEnd_) {
    if (f >= 0 && (first < 0 || f < first)) first = f;
  }
  return first;
}

}  // namespace merkfix
