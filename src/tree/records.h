// The byte layouts of the record files and the kvs file, and the arithmetic
// that finds a branch's children from its record alone. Every reader and
// writer of records includes this one header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace merkfix {

constexpr size_t kStrippedSize = 16;  // a record without its hash
constexpr size_t kDigestSize = 32;    // a SHA-256 digest: the record hash
constexpr size_t kFullSize = kStrippedSize + kDigestSize;

// A decoded stripped branch record:
//   0 height (1 byte)   1 pendingTrees (1 byte)   2 reserved (2 bytes)
//   4 version (u32)     8 leafCount (u32)         12 rightFirstLeaf (u32)
struct Branch {
  int64_t height;
  uint32_t pendingTrees;  // complete subtrees left of this branch's leaves still without a parent
  int64_t version;
  uint32_t leafCount;
  uint32_t rightFirstLeaf;
};

// Decodes branch a of a nodes file whose records are recordSize bytes long
// (stripped or full: the branch record is the first 16 bytes of either).
// Requires: a < nodes.size() / recordSize.
inline Branch readBranch(Bytes nodes, int64_t a, size_t recordSize = kStrippedSize) {
  const uint8_t* p = nodes.data() + static_cast<size_t>(a) * recordSize;
  return Branch{p[0], p[1], readU32(p + 4), readU32(p + 8), readU32(p + 12)};
}

// The post-order layout's formulas, on the fields of branch a's record, written
// once: every reader of the layout takes them from here. I is the integer
// type they are worked in: int64_t for indices as they are, uint32_t where
// the stored layout's own arithmetic wraps modulo 2^32 (children).
//   the first leaf under a:                 a + pendingTrees - leafCount + 2
//   the last leaf under a:                  a + pendingTrees + 1
//   the left child, when it is a branch:    rightFirstLeaf - pendingTrees - 2
//   the first branch of a's subtree:        a - leafCount + 2 (a is its last)
template <class I>
constexpr I firstLeafUnder(I a, I pendingTrees, I leafCount) {
  return static_cast<I>(a + pendingTrees - leafCount + 2);
}
template <class I>
constexpr I lastLeafUnder(I a, I pendingTrees) {
  return static_cast<I>(a + pendingTrees + 1);
}
template <class I>
constexpr I leftBranchOf(I pendingTrees, I rightFirstLeaf) {
  return static_cast<I>(rightFirstLeaf - pendingTrees - 2);
}
template <class I>
constexpr I firstBranchUnder(I a, I leafCount) {
  return static_cast<I>(a - leafCount + 2);
}

// The same on a decoded record.
inline int64_t lastLeafUnder(const Branch& b, int64_t a) {
  return lastLeafUnder<int64_t>(a, b.pendingTrees);
}
inline int64_t firstBranchUnder(const Branch& b, int64_t a) {
  return firstBranchUnder<int64_t>(a, b.leafCount);
}

struct Children {
  int64_t left;
  bool leftIsLeaf;
  int64_t right;
  bool rightIsLeaf;
};

// The children of the branch b at index a: the left child is a leaf when the
// right subtree starts right after the first leaf, the right child when it
// starts at the last. The arithmetic wraps modulo 2^32 on purpose: leaf
// indices and counts are 32-bit fields, and the stored layout is defined by
// these exact formulas. Indices it yields for records that contradict the
// layout are checked by checkBranches, not here.
inline Children children(const Branch& b, int64_t a) {
  const uint32_t a32 = static_cast<uint32_t>(a);
  const uint32_t first = firstLeafUnder<uint32_t>(a32, b.pendingTrees, b.leafCount);
  Children c;
  c.leftIsLeaf = b.rightFirstLeaf == uint32_t(first + 1);
  c.left = c.leftIsLeaf ? first : leftBranchOf<uint32_t>(b.pendingTrees, b.rightFirstLeaf);
  c.rightIsLeaf = b.rightFirstLeaf == lastLeafUnder<uint32_t>(a32, b.pendingTrees);
  c.right = c.rightIsLeaf ? int64_t{b.rightFirstLeaf} : a - 1;
  return c;
}

// A half-open range of record indices, [lo, hi): every range of indices in
// the code but rng and hashRange's lo..hi, which are inclusive as the system
// defines them.
struct Range {
  int64_t lo, hi;
};

// The leaves [lo, hi) under branch a, as its own record states them.
inline Range spanOf(const Branch& b, int64_t a) {
  return Range{firstLeafUnder<int64_t>(a, b.pendingTrees, b.leafCount),
               lastLeafUnder<int64_t>(a, b.pendingTrees) + 1};
}

// The hash slot (bytes 16..47) of full record i.
inline uint8_t* hashAt(MutableBytes records, int64_t i) {
  return records.data() + static_cast<size_t>(i) * kFullSize + kStrippedSize;
}
inline const uint8_t* hashAt(Bytes records, int64_t i) {
  return records.data() + static_cast<size_t>(i) * kFullSize + kStrippedSize;
}

// A decoded stripped leaf record:
//   0 version (u32)   4 keyLength (u32)   8 entryOffset (u64)
struct Leaf {
  uint32_t version;
  uint32_t keyLength;
  uint64_t entryOffset;
};

// Decodes leaf i of a leaves file whose records are recordSize bytes long.
// Requires: i < leaves.size() / recordSize.
inline Leaf readLeaf(Bytes leaves, int64_t i, size_t recordSize = kStrippedSize) {
  const uint8_t* p = leaves.data() + static_cast<size_t>(i) * recordSize;
  return Leaf{readU32(p), readU32(p + 4), readU64(p + 8)};
}

// The key and value of a leaf's kv entry:
//   0 key length (4 bytes, not read: the leaf's keyLength is used)
//   4 key   4 + keyLength value length V (u32)   8 + keyLength value
struct Entry {
  Bytes key;
  Bytes value;
};

// Locates the entry of leaf in kvs. Returns false, reading nothing outside
// kvs, when the entry reaches past its end.
inline bool readEntry(Bytes kvs, const Leaf& leaf, Entry* out) {
  // Each length is compared with what remains; no sum of file values is formed.
  const uint64_t size = kvs.size();
  if (leaf.entryOffset > size || size - leaf.entryOffset < 8) return false;
  uint64_t remain = size - leaf.entryOffset - 8;
  if (leaf.keyLength > remain) return false;
  remain -= leaf.keyLength;
  const uint8_t* key = kvs.data() + leaf.entryOffset + 4;
  const uint32_t valueLength = readU32(key + leaf.keyLength);
  if (valueLength > remain) return false;
  out->key = Bytes(key, leaf.keyLength);
  out->value = Bytes(key + leaf.keyLength + 4, valueLength);
  return true;
}

}  // namespace merkfix
