// The values a comparison of two trees works on and hands out: the trees'
// files, the lines it finds, the fault that ends it, and its counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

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

// One line of the comparison: the key (a view into the kvs of a tree that
// holds it) and the leaf that holds it in each tree (-1 in the tree that
// does not), so that a reader of the line can find its versions and values.
struct DiffLine {
  Bytes key;
  int64_t leaf[2];
  DiffKind kind;
};

// Lines handed on together.
struct DiffBatch {
  std::vector<DiffLine> lines;
  std::string text;  // the lines as the reader prints them, where the run formats them (DiffFormat)

  size_t size() const { return lines.size(); }
  bool empty() const { return lines.empty(); }
  void clear() {
    lines.clear();
    text.clear();
  }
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
  Error failure;            // a worker that failed (out of memory, no thread): the run is partial
};

// Turns a batch's lines into the text its reader prints (batch->text), on
// the thread that found them, before they are handed out: the formatting
// then runs on every worker, not on the one thread that writes, and reads
// the keys while the pages that hold them are mapped (a chunk hands its
// pages back when it is done). It must end nothing and write nothing but
// the text (an exception it throws is the run's failure).
using DiffFormat = void (*)(const void* context, DiffBatch* batch);

}  // namespace merkfix
