// The values a comparison of two trees works on and hands out: the trees'
// files, the lines it finds, the fault that ends it, and its counts.
#pragma once

#include <cstdint>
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

// One line of the comparison: its key (in the batch that holds the line)
// and the leaf that holds it in each tree (-1 in the tree that does not),
// so that a reader of the line can find its versions and values.
struct DiffLine {
  uint64_t keyAt;
  uint32_t keyLength;
  DiffKind kind;
  int64_t leaf[2];
};

// Lines handed on together, with copies of their keys: the comparison's
// threads hand back the pages they read once they are done with them, so
// the reader of the lines never touches the kvs files for their keys.
struct DiffBatch {
  std::vector<DiffLine> lines;
  std::vector<uint8_t> keys;

  size_t size() const { return lines.size(); }
  bool empty() const { return lines.empty(); }
  void clear() {
    lines.clear();
    keys.clear();
  }
  void add(DiffKind kind, Bytes key, int64_t first, int64_t second) {
    lines.push_back(
        DiffLine{keys.size(), static_cast<uint32_t>(key.size()), kind, {first, second}});
    keys.insert(keys.end(), key.begin(), key.end());
  }
  Bytes key(const DiffLine& line) const { return Bytes(keys.data() + line.keyAt, line.keyLength); }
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

}  // namespace merkfix
