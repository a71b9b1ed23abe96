// The check of full-record files in place: every stored hash set against the
// hash recomputed from its record, on every processor, writing nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress.h"
#include "io/pages_ahead.h"
#include "tree/tree_check.h"

namespace merkfix {

// How many mismatched records of each kind are listed by index.
constexpr size_t kListedMismatches = 100;

// Records are handed to the workers in chunks of this many, so that every
// chunk of a record file starts on a page boundary with pages of 4 KiB to
// 64 KiB (4096 × 48 bytes is three pages of 64 KiB); large enough that taking a chunk
// costs nothing, small enough that no worker is left alone with a long last
// chunk.
constexpr int64_t kCheckChunk = 4096;

// The mismatched records of one kind.
struct Mismatches {
  int64_t count = 0;
  std::vector<int64_t> first;  // the smallest indices, ascending, at most kListedMismatches
};

// The full-record files of a tree and its kvs file, as mapped, and how the
// check's readers take each one's pages (the run's plan: page_plan.h).
struct CheckedTree {
  Bytes nodes, leaves, kvs;
  PagesAhead::Use nodesPages = PagesAhead::Use::kByFaults;
  PagesAhead::Use leavesPages = PagesAhead::Use::kByFaults;
  PagesAhead::Use kvsPages = PagesAhead::Use::kByFaults;
};

struct StoredHashCheck {
  Error failure;                // what a worker threw (its records are unchecked), or empty
  BranchFault layout;           // the first branch whose record contradicts the layout
  int64_t entryPastEnd = -1;    // the smallest leaf whose kv entry reaches past the end of kvs
  Mismatches leaves, branches;  // complete only when the three above report nothing
};

// Recomputes the hash of every leaf from its record and kv entry, and of every
// branch from its record and the hashes stored in its two children's records,
// and compares each with the hash stored in the record itself. With stored
// child hashes every record is checked on its own: `workers` threads take
// chunks of `chunk` records, the leaves' first, from one shared cursor, and
// each batches its records into the hashing layer. Everything is read in
// place through the mappings, each file's pages taken as tree says, and the
// pages the cursor has left far behind taken out of the page tables again.
// Every branch passes
// checkBranch before its children are read; a branch that does not is
// reported and not hashed. Memory apart from the mappings stays constant.
// Requires: the views are shared mappings of files, each from its start;
// nodes and leaves hold whole 48-byte records, either none of either or one
// more leaf than branches, at most 2^32 - 1 leaves; chunk > 0.
// The records checked are counted in progress when it is not null.
StoredHashCheck checkStoredHashes(const CheckedTree& tree, int workers, int64_t chunk = kCheckChunk,
                                  Progress* progress = nullptr);

}  // namespace merkfix
