// The comparison of two trees by their stored hashes: the keys where their
// leaf sets differ, in ascending key order, reading only what the two trees
// do not share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// Where the comparison's findings go. `format` appends the line of one key
// (the key a view into that tree's kvs) to a text; it is called on every
// thread of the comparison at once, so it keeps no state. `write` takes
// whole lines, in ascending key order, as they are found, on the thread
// that called diffTrees only. `idle`, when set, is called on that thread
// every few milliseconds (or every few thousand steps), so that lines held
// in a buffer can be written out while the comparison reads on.
struct DiffSink {
  std::function<void(DiffKind, Bytes key, std::string* text)> format;
  std::function<void(std::string_view text)> write;
  std::function<void()> idle;
};

// How the comparison may use the processors. The first `switchAfter`
// leaves are merged on the calling thread: trees that share most of their
// subtrees are compared long before, reading only the paths to what
// changed. A merge that goes on past them, with more than a few chunks
// left, cuts the rest of the keys into chunks of at most `chunkLeaves`
// leaves of either tree, merged on `workers` threads at once (INT64_MAX for
// switchAfter: never).
//
// A chunk's descent goes on a stretch of `stretchVisits` leaves visited at
// a time while it skips at least as many leaves as it visits. After a
// stretch that skips fewer, the trees share next to no subtrees there: the
// rest of the chunk is merged leaf by leaf in index order, its branches
// only read to be checked (INT64_MAX: the descent throughout).
struct DiffOptions {
  int workers = 1;
  int64_t switchAfter = int64_t{1} << 14;
  int64_t chunkLeaves = int64_t{1} << 14;
  int64_t stretchVisits = 256;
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
// On several threads the lines and their order are the same. Each chunk
// checks the records it reads as above, and its leaves' keys against the
// leaves that bound it (read where the cuts were found); the fault reported
// is the first in key order among the chunks, after every line of the
// chunks before it (a fault in a leaf read to find a chunk's end is that
// chunk's). Where a chunk goes on leaf by leaf, it still reads and checks
// every branch below the subtrees left, and a fault among them is reported
// where the descent would open the branch: at the first leaf under it. A
// thread that throws is reported through die once all are joined.
//
// Memory apart from the files grows with the trees' heights only (and with
// the number of threads: each holds bounded buffers of lines). Pages are
// read no further ahead than the descent needs, except along runs of
// consecutive pages, and the records the descent will need next are asked of
// the disk together.
// Requires: in each tree, nodes and leaves hold whole 48-byte records, either
// none of either or one more leaf than branches, at most 2^32 - 1 leaves; the
// views are mappings of whole files (the advice given is per page).
DiffResult diffTrees(const DiffTree& first, const DiffTree& second, const DiffSink& sink,
                     const DiffOptions& options = DiffOptions());

}  // namespace merkfix
