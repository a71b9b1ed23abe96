// The tests' check of every leaf's kv entry against the end of the kvs file,
// on the parallel pass the branch check runs: the answer that the leaf
// workers, which check each entry as they read it, must give too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "tree/records.h"
#include "tree/tree_check.h"

namespace merkfix::test {

// Checks, on up to `workers` threads, that the kv entry of every leaf of a
// leaves file of recordSize-byte records lies inside kvs, exactly as
// readEntry checks it. Returns the smallest index of a leaf whose entry
// reaches past the end of kvs, or -1.
int64_t checkEntries(Bytes leaves, Bytes kvs, int workers, size_t recordSize = kStrippedSize);

}  // namespace merkfix::test
