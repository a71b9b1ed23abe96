// The ICS-23 commitment proof in the Protocol Buffers wire form of its
// proofs.proto: existence proofs of a leaf op and a path of inner ops,
// non-existence proofs of the neighbours either side, and batches of both,
// written under the proof spec of trees whose leaf preimages begin 0x00 and
// whose branch preimages hold each child's 32-byte hash behind a 0x20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace merkfix::ics23 {

// The proof spec's limits that a proof must keep to. Its leaf spec: prefix
// 0x00, hash SHA256, prehash_key NO_HASH, prehash_value SHA256, length
// VAR_PROTO; its inner spec: child order [0, 1], child size 33, prefix of 4
// to 12 bytes before the first child, hash SHA256.
inline constexpr uint8_t kLeafPrefix = 0x00;
inline constexpr size_t kChildSize = 33;
inline constexpr size_t kMinInnerPrefix = 4;
inline constexpr size_t kMaxInnerPrefix = 12;

// One step up a path: the hash of prefix ‖ the hash below ‖ suffix (SHA256).
// Under the spec its bytes never exceed kMaxInnerPrefix + kChildSize: a
// prefix of its own and a left child's 33 bytes, or its own and a right
// child's as the suffix.
struct InnerOp {
  uint8_t bytes[kMaxInnerPrefix + kChildSize];  // the prefix, then the suffix
  uint8_t prefixLength = 0;
  uint8_t suffixLength = 0;
  Bytes prefix() const { return Bytes(bytes, prefixLength); }
  Bytes suffix() const { return Bytes(bytes + prefixLength, suffixLength); }
};

// A key and value, the prefix of the leaf op that hashes them (the other
// fields of the leaf op are the spec's), and the path from the leaf to the
// root.
struct ExistenceProof {
  Bytes key, value, leafPrefix;
  std::vector<InnerOp> path;
};

// The proof for one key: its existence proof (exist), or the existence
// proofs of the neighbours just left and right of an absent key, either of
// them null at an end of the tree.
struct KeyProof {
  Bytes key;
  const ExistenceProof* exist = nullptr;
  const ExistenceProof* left = nullptr;
  const ExistenceProof* right = nullptr;
};

// Appends to *out one CommitmentProof: for one key its exist or nonexist
// proof, for several a batch of one entry per key in their order. Fields of
// default value (empty bytes, the enum value 0) are left out, as proto3
// writes them.
// Requires: keys is not empty.
void appendCommitmentProof(std::vector<uint8_t>* out, std::span<const KeyProof> keys);

}  // namespace merkfix::ics23
