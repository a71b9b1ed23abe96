// Refill's leaf phase: every leaf's full record, hashed by up to W workers on
// contiguous blocks of leaves.
#include "tree/leaves.h"

#include <algorithm>

#include "io/pages_ahead.h"
#include "tree/leaf_hasher.h"
#include "tree/records.h"

namespace merkfix {

Block leafBlock(int64_t leafCount, int workers, int worker) {
  const int64_t c = (leafCount + workers - 1) / workers;
  const int64_t lo = std::min(leafCount, c * worker);
  return Block{lo, std::min(leafCount, c * (worker + 1))};
}

int64_t hashLeaves(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int64_t lo, int64_t hi,
                   PagesAhead::Use inputs, PagesAhead::Use outputs, Progress* progress) {
  ProgressShare done(progress);
  const LeafInput in{leaves16, kStrippedSize, kvs, inputs};
  LeafScratch scratch;  // this worker's, for its block
  return hashLeafRecords(in, lo, hi, scratch, outLeaves, outputs, [&](int64_t n) { done.add(n); });
}

LeafPhase::LeafPhase(Bytes leaves16, Bytes kvs, MutableBytes outLeaves, int workers, Block range,
                     PagesAhead::Use inputs, PagesAhead::Use outputs, Progress* progress)
    : pastEnd_(workers, -1) {
  for (int w = 0; w < workers; ++w) {
    const Block b = leafBlock(range.hi - range.lo, workers, w);
    if (b.lo == b.hi) continue;  // an empty block starts no worker
    const int64_t lo = range.lo + b.lo, hi = range.lo + b.hi;
    threads_.start([=, this] {
      pastEnd_[w] = hashLeaves(leaves16, kvs, outLeaves, lo, hi, inputs, outputs, progress);
    });
  }
}

int64_t LeafPhase::wait(Error* failure) {
  threads_.join();
  *failure = threads_.failure("листья");
  int64_t first = -1;
  for (int64_t f : pastEnd_) {
    if (f >= 0 && (first < 0 || f < first)) first = f;
  }
  return first;
}

}  // namespace merkfix
