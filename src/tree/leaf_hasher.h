// The batching leaf hasher: the hashes of a run of leaves, many leaves per
// hashing call, a group at a time. Refill's leaf phase has them written
// straight into its output records; verify compares them with the stored
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "io/pages_ahead.h"
#include "tree/records.h"

namespace merkfix {

// The leaf hashes of a group of leaves: hashes[j] is the hash of leaf first + j.
using LeafGroupSink =
    std::function<void(int64_t first, int64_t n, const uint8_t (*hashes)[kDigestSize])>;

// Where hashLeafGroups reads its leaves: the leaf records and the bytes of
// the kvs file that their entries lie in.
struct LeafInput {
  // Records of recordSize bytes (stripped or full: the leaf record is the
  // first 16 bytes of either); leaf i at byte i * recordSize.
  Bytes leaves;
  size_t recordSize = kStrippedSize;
  // The whole kvs file. An entry outside it counts as reaching past the end.
  Bytes kvs;
  // How the pages of the records and of kvs are taken, as PagesAhead says
  // (the run's plan, page_plan.h).
  PagesAhead::Use pages = PagesAhead::Use::kRead;
  PagesAhead::Use kvsPages = pages;
};

// A worker's scratch space for hashLeafGroups and hashLeafRecords: the
// buffer a group's leaf preimages are gathered in. A worker keeps one for its
// whole block or all its chunks and passes it to every call, so the buffer is
// allocated once, at the first call, for the largest group of preimages, and
// no call allocates after that; only what a group uses of it is ever touched.
// It carries nothing from one call to the next.
struct LeafScratch {
  std::unique_ptr<uint8_t[]> preimages;
};

// Computes the hashes of the leaves [lo, hi) of in on the calling thread,
// many leaves per hashing call, and hands each group of consecutive leaves to
// emit in ascending order. Returns the index of the first leaf whose kv entry
// reaches past the end of in.kvs (that leaf's group is not handed on, and
// nothing after it is hashed), or -1.
// Requires: hi <= in.leaves.size() / in.recordSize; in.leaves and in.kvs start where a mapping
// starts (their pages are readied ahead of the reader, as PagesAhead says); scratch is used by no
// other thread during the call.
int64_t hashLeafGroups(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                       const LeafGroupSink& emit);

// Leaves done: n more leaves' full records are whole.
using LeafRecordsDone = std::function<void(int64_t n)>;

// As hashLeafGroups, but writes each leaf's full record into records (the
// stripped record, then the leaf hash) instead of handing the hashes on: leaf
// i's at byte i * kFullSize, its hash written there by the hashing itself, the
// pages left to the writes' own faults. Calls done after each group. The
// records from the group of the leaf returned on are partly written or not at
// all.
// Requires: as hashLeafGroups; records holds kFullSize bytes a leaf up to leaf
// hi and overlaps none of in's bytes.
int64_t hashLeafRecords(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                        MutableBytes records, const LeafRecordsDone& done);

}  // namespace merkfix
