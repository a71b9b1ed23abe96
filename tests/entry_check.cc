// The tests' entry check over the branch check's parallel pass.
#include "entry_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "io/pages_ahead.h"

namespace merkfix::test {

int64_t checkEntries(Bytes leaves, Bytes kvs, int workers, size_t recordSize) {
  const int64_t leafCount = static_cast<int64_t>(leaves.size() / recordSize);
  auto entryAt = [&](int64_t i) {
    return std::min<uint64_t>(readLeaf(leaves, i, recordSize).entryOffset, kvs.size());
  };
  auto checkStep = [&](int64_t lo, int64_t hi) -> Found {
    // The first pass over the leaves and kvs files: their pages are mapped
    // here, a batch at a time, and are still mapped when the leaf phase comes.
    PagesAhead leavesAhead(leaves, static_cast<size_t>(lo) * recordSize, PagesAhead::Use::kRead);
    PagesAhead kvsAhead(kvs, entryAt(lo), PagesAhead::Use::kRead);
    Entry entry;
    for (int64_t i = lo; i < hi; ++i) {
      leavesAhead.reach(static_cast<size_t>(i + 1) * recordSize);
      const Leaf leaf = readLeaf(leaves, i, recordSize);
      // The value length is the only byte of the entry read here: the pages
      // up to it are readied, the value's own are left to the leaf phase.
      const uint64_t lengthAt = leaf.entryOffset + 4 + uint64_t{leaf.keyLength};
      if (leaf.entryOffset <= kvs.size() && lengthAt <= kvs.size()) {
        kvsAhead.follow(leaf.entryOffset, lengthAt);
      }
      if (!readEntry(kvs, leaf, &entry)) return {i};
    }
    return {};
  };
  Error failure;
  const int64_t first = firstFault(leafCount, workers, checkStep, &failure).index;
  EXPECT_EQ(failure, "");
  return first;
}

}  // namespace merkfix::test
