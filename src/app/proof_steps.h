// The ICS-23 ops of a tree's records: the prefix of a leaf's op and the
// inner op of a branch on a path, and what of them the proof spec cannot
// carry.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "proto/ics23.h"
#include "tree/records.h"

namespace merkfix {

// The most bytes a leaf op's prefix takes: 00 02 and a 32-bit version's
// varint, doubled.
inline constexpr size_t kLeafPrefixMax = 2 + 5;

// Writes the leaf op's prefix of a leaf of `version` at out (the head of
// its preimage: height 0, size 1, the version) and returns its length.
// Requires: room for kLeafPrefixMax bytes at out.
size_t putLeafOpPrefix(uint8_t* out, uint32_t version);

// Why a leaf of this key and value cannot be proven: the format takes an
// empty key or value for one that is not set. Null when it can.
const char* leafCannotCarry(Bytes key, Bytes value);

// Makes into *op the inner op of branch b for the step from its left child
// (leftOnPath) or its right child up to it, with hashes holding the
// children's stored hashes, left then right: the branch preimage split
// around the hash of the child on the path. Returns why the spec cannot
// carry it (a height of 0, whose preimage begins as a leaf's; a prefix of
// its own, up to the first child's hash, longer than the spec's 12 bytes),
// or null.
const char* putInnerOp(const Branch& b, bool leftOnPath, const uint8_t* hashes, ics23::InnerOp* op);

}  // namespace merkfix
