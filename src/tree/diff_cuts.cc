// DiffCutter: each cut a key read in one tree and searched for in the other,
// never further than one chunk ahead of the cut before it, and the subtrees
// left of it split off the cursors.
#include "tree/diff_cuts.h"

#include <utility>

#include "tree/records.h"

namespace merkfix {

DiffCutter::DiffCutter(DiffCursor first, DiffCursor second, int64_t leaves)
    : cursors_{std::move(first), std::move(second)},
      trees_{&cursors_[0].tree(), &cursors_[1].tree()},
      leaves_(leaves < 1 ? 1 : leaves) {
  for (int t = 0; t < 2; ++t) {
    count_[t] = cursors_[t].leafCount();
    at_[t] = cursors_[t].front();
    after_[t] = cursors_[t].last();
  }
}

bool DiffCutter::key(int t, int64_t i, Bytes* key, DiffResult* result) {
  ++result->recordsRead;
  Entry e;
  if (!readEntry(trees_[t]->kvs, readLeaf(trees_[t]->leaves, i, kFullSize), &e)) {
    result->fault = DiffFault{DiffFault::Kind::kEntry, t, i, nullptr, -1};
    return false;
  }
  *key = e.key;
  return true;
}

bool DiffCutter::next(DiffChunk* chunk, DiffResult* result) {
  if (done_) return false;
  for (int t = 0; t < 2; ++t) {
    chunk->lo[t] = chunk->hi[t] = at_[t];
    chunk->after[t] = after_[t];
    chunk->before[t] = DiffBound{};
    chunk->items[t].clear();
  }
  // The candidates: leaf lo + leaves of each tree that has it.
  bool has[2];
  DiffBound ahead[2];
  for (int t = 0; t < 2; ++t) {
    has[t] = count_[t] - at_[t] > leaves_;
    if (!has[t]) continue;
    ahead[t].index = at_[t] + leaves_;
    if (!key(t, ahead[t].index, &ahead[t].key, result)) {
      done_ = true;
      return true;
    }
  }
  if (!has[0] && !has[1]) {
    // The last chunk: the rest of both trees.
    for (int t = 0; t < 2; ++t) chunk->hi[t] = count_[t];
    done_ = true;
    split(chunk, result);
    return true;
  }
  const int src = has[0] && (!has[1] || !keyLess(ahead[1].key, ahead[0].key)) ? 0 : 1;
  const Bytes cut = ahead[src].key;
  int64_t to[2];
  DiffBound before[2];
  for (int t = 0; t < 2; ++t) {
    // The first leaf of [at, hi) whose key is not smaller than the cut's; hi
    // (when it is a leaf) has been read and its key is not smaller. The cut
    // lies at hi in the tree it was taken from, and mostly near it in the
    // other (where the trees' keys interleave evenly): leaves are read from
    // hi down, 1, 2, 4, ... places further each time, until one lies below
    // the cut; then the rest is halved between there and the last leaf read
    // above. Each cut then reads a few leaves, not one for every halving of
    // the whole chunk, and the cuts are made one at a time.
    int64_t lo = at_[t], hi = has[t] ? ahead[t].index : count_[t];
    DiffBound first = has[t] ? ahead[t] : DiffBound{};
    for (int64_t step = 1; lo < hi; step *= 2) {
      const int64_t probe = hi - lo > step ? hi - step : lo;
      Bytes k;
      if (!key(t, probe, &k, result)) {
        done_ = true;
        return true;
      }
      if (keyLess(k, cut)) {
        lo = probe + 1;
        before[t] = DiffBound{probe, k};
        break;
      }
      hi = probe;
      first = DiffBound{probe, k};
    }
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      Bytes k;
      if (!key(t, mid, &k, result)) {
        done_ = true;
        return true;
      }
      if (keyLess(k, cut)) {
        lo = mid + 1;
        before[t] = DiffBound{mid, k};
      } else {
        hi = mid;
        first = DiffBound{mid, k};
      }
    }
    to[t] = lo;
    after_[t] = first;
  }
  if (to[src] == at_[src]) {
    // Leaf at has been read and its key is not smaller than the cut's, the
    // key of a leaf to its right.
    result->fault = DiffFault{DiffFault::Kind::kOrder, src, ahead[src].index, nullptr, at_[src]};
    done_ = true;
    return true;
  }
  for (int t = 0; t < 2; ++t) {
    chunk->hi[t] = to[t];
    if (to[t] > at_[t]) chunk->before[t] = before[t];
    at_[t] = to[t];
  }
  if (!split(chunk, result)) done_ = true;
  return true;
}

bool DiffCutter::split(DiffChunk* chunk, DiffResult* result) {
  for (int t = 0; t < 2; ++t) {
    cursors_[t].countInto(result);
    if (!cursors_[t].splitOff(chunk->hi[t], &chunk->items[t])) return false;
  }
  return true;
}

}  // namespace merkfix
