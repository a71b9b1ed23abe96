// The comparison of two trees by their stored hashes: the keys where their
// leaf sets differ, in ascending key order, reading only what the two trees
// do not share.
#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.h"

namespace merkfix {

// One tree's full-record files.
struct DiffTree {
  Bytes nodes, leaves, kvs;
};

// What a key of the comparison is.
enum class DiffKind : uint8_t {
  kOnlyFirst,   // a leaf of the first tree only
  kOnlySecond,  // a leaf of the second tree only
  kChanged,     // a leaf of both, with different stored hashes
};

// The first fault found in a record that the comparison read; the
// comparison stops there.
struct DiffFault {
  enum class Kind : uint8_t {
    kNone,
    kBranch,  // branch `record` contradicts the layout: `what` says how
    kEntry,   // leaf `record`'s kv entry reaches past the end of kvs
    kOrder,   // leaf `record`'s key is not greater than leaf `previous`'s
  };
  Kind kind = Kind::kNone;
  int tree = 0;  // 0 the first tree, 1 the second
  int64_t record = -1;
  const char* what = nullptr;
  int64_t previous = -1;
};

struct DiffResult {
  int64_t onlyFirst = 0, onlySecond = 0, changed = 0;
  int64_t recordsRead = 0;  // leaf and branch records of both trees
  DiffFault fault;          // when set, the counts stop at the fault
};

// Where the comparison's findings go. `line` gets each key as it is found,
// in ascending key order (the key is a view into that tree's kvs). `idle`,
// when set, is called every few thousand steps, so that lines held in a
// buffer can be written out while the comparison reads on.
struct DiffSink {
  std::function<void(DiffKind, Bytes key)> line;
  std::function<void()> idle;
};

// Compares the leaf sets of two trees whose leaves lie in strictly ascending
// key order (unsigned bytewise, a proper prefix first), each leaf a key with
// a version and a value. Two subtrees with the same stored hash are taken to
// hold the same leaves and are skipped without reading below them: where the
// trees have the same shape the comparison descends only along the paths to
// what changed, and where their shapes differ it becomes a merge of the two
// leaf sequences. Stored hashes are trusted, not recomputed.
//
// Every record read is checked, and nothing outside a file is read: a branch
// before its children are taken (checkBranch's reasons), a leaf's kv entry
// against the end of kvs, and each leaf's key against that of the leaf read
// before it in the same tree. Records below a skipped subtree are neither read
// nor checked. The first fault ends the comparison; the lines given to the
// sink before it stand.
//
// Memory apart from the files grows with the trees' heights only. Pages are
// read no further ahead than the descent needs, except along runs of
// consecutive pages, and the records the descent will need next are asked of
// the disk together.
// Requires: in each tree, nodes and leaves hold whole 48-byte records, either
// none of either or one more leaf than branches, at most 2^32 - 1 leaves; the
// views are mappings of whole files (the advice given is per page).
DiffResult diffTrees(const DiffTree& first, const DiffTree& second, const DiffSink& sink);

}  // namespace merkfix
