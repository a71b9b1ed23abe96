// Looking keys up in a tree of full records: the descent from the root by
// the keys that split each branch (keys ascend from left to right), shared by
// every key whose path it is, with each record read checked as a comparison
// checks it; for proofs also the paths of an absent key's neighbours and the
// hashes along every path recomputed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tree/records.h"

namespace merkfix {

// A tree's full-record nodes and leaves files and its kvs file.
struct LookupTree {
  Bytes nodes, leaves, kvs;
};

// The first thing found wrong on the way. Kinds:
//   kBranch    branch `record` contradicts the layout (`what` says how)
//   kEntry     the kv entry of leaf `record` reaches past the end of kvs
//   kOrder     the key of leaf `record` is not greater than the key of leaf
//              `previous`, though the descent puts it to the right of it
//   kLeafHash  leaf `record`'s hash, recomputed from its kv entry, is not
//              the one stored for it (proofs only)
//   kBranchHash  branch `record`'s hash, recomputed from its children's
//              stored hashes, is not the one stored for it (proofs only)
struct LookupFault {
  enum class Kind { kNone, kBranch, kEntry, kOrder, kLeafHash, kBranchHash };
  Kind kind = Kind::kNone;
  int64_t record = -1;
  const char* what = nullptr;
  int64_t previous = -1;
};

// A record met on the way, in one part's table of them (LookupPart).
struct PathNode {
  int64_t index;      // the branch's or the leaf's index
  bool leaf;          // a leaf record
  bool leftOfParent;  // the left child of its parent
  int32_t parent;     // the parent's node, -1 for the root
  int32_t child[2];   // a branch's left and right children's nodes, -1 while not met
  Branch branch;      // a branch's record, as read once
  Leaf record;        // a leaf's record
  Entry entry;        // a leaf's key and value, in the kvs file
  bool entryRead;     // a leaf's record and entry have been read
};

// The part of a lookup that one descent made: its table of records, and for
// proofs the stored hashes each branch's record was checked with.
struct LookupPart {
  std::vector<PathNode> nodes;
  // For proofs, by node: a branch's children's stored hashes, left then
  // right, as read when the branch was checked (what a proof carries, and
  // what each child's recomputed hash is held to); unused for a leaf. The
  // root's stored hash is rootHash.
  std::vector<std::array<uint8_t, 2 * kDigestSize>> hashes;
  std::array<uint8_t, kDigestSize> rootHash{};
  int64_t recordsRead = 0;
};

// What a lookup found for one key.
struct KeyFound {
  int32_t part = -1;   // the part whose table holds its nodes
  int32_t leaf = -1;   // the node of the leaf it ends at: its own when present;
                       // when absent, the greatest leaf with a smaller key
                       // (-1: none, the key lies below every key)
  int32_t right = -1;  // absent, and proofs: the node of the smallest leaf
                       // with a greater key (-1: none, above every key)
  bool present = false;
};

struct LookupOptions {
  int workers = 1;      // threads for a large batch of keys
  bool proofs = false;  // the neighbours' paths and every hash on the paths checked
  // A batch of at least this many distinct keys is shared out among the
  // workers: below it, a thread's start costs more than its share
  // (lookup_bench, BM_LookupBatch).
  size_t parallelFrom = 4096;
  // The mappings are advised of random access first (the run's plan says:
  // page_plan.h).
  bool randomAccess = true;
};

struct LookupResult {
  std::vector<LookupPart> parts;
  std::vector<KeyFound> keys;  // in the order the keys were given
  LookupFault fault;           // when set, keys and parts are incomplete
  Error failure;               // a worker thread's failure ("lookup: ..."), for die
  int64_t recordsRead = 0;     // records read (a record read by several parts counts in each)
};

// Looks every key up in t, a tree with at least one leaf whose record counts
// countRecords has taken (leaves = branches + 1). Every branch read is checked
// as checkBranchWith checks it before its children are taken (without proofs
// only the records of the children it goes into are read, each checked
// against it when taken; the others are neither read nor checked), every kv
// entry read as readEntry checks it, and the key of each leaf that splits a branch
// must lie strictly between the keys that bound the branch's leaves (those of
// the leaves that split its ancestors); the first fault ends the lookup.
// With options.proofs, also the path of each absent key's right neighbour is
// read, and every branch on the paths must store the hash of its preimage
// and every leaf that ends a path the hash of its own: the paths then lead
// from the leaves' kv entries to the stored root.
LookupResult lookupKeys(const LookupTree& t, std::span<const Bytes> keys,
                        const LookupOptions& options);

// The ERROR text of a fault, naming the file whose record it is in: the
// messages of verify and diff for the layout, a kv entry and the key order,
// and "<file>: лист|ветка <i>: хранимый хеш не равен вычисленному" for a
// hash. Requires: fault.kind is not kNone.
[[nodiscard]] Error lookupFaultMessage(const LookupFault& fault, const std::string& nodesPath,
                                       const std::string& leavesPath, const std::string& kvsPath);

}  // namespace merkfix
