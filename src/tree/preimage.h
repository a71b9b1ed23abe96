// The byte strings that are hashed: varints, length-prefixed bytes, and the
// leaf and branch preimages built from them, written in place into buffers
// whose size is known in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "base/varint.h"
#include "tree/records.h"

namespace merkfix {

// The parts of a leaf preimage before the key bytes: 00 02 | varint(version)
// | varint(keyLength), at most kLeafHeadMax bytes (a 32-bit version doubled
// and a key length each take at most 5). Written at out; returns the length.
// The key bytes and then the 0x20 prefix with the value digest follow it.
constexpr size_t kLeafHeadMax = 2 + 5 + 5;
inline size_t putLeafHead(uint8_t* out, uint32_t version, uint32_t keyLength) {
  uint8_t* p = out;
  *p++ = 0x00;  // height 0
  *p++ = 0x02;  // size 1
  p = putVarint(p, version);
  p = putUvarint(p, keyLength);
  return static_cast<size_t>(p - out);
}

// The most bytes a leaf preimage with a key of keyLength bytes takes: its
// head, the key, and the 0x20 prefix with the value digest.
constexpr size_t leafPreimageBound(uint64_t keyLength) { return kLeafHeadMax + keyLength + 33; }

// Writes the leaf preimage but for the value digest's 32 bytes, 00 02 |
// varint(version) | bytes(key) | 0x20, at out and returns its length: where
// the value digest goes, so that its hashing can write it there.
// Requires: as putLeafPreimage.
size_t putLeafPreimageFront(uint8_t* out, uint32_t version, Bytes key);

// Writes the leaf preimage 00 02 | varint(version) | bytes(key) |
// bytes(valueDigest) at out and returns its length.
// Requires: key.size() < 2^32 (a key length is a 32-bit field); out has
// room for leafPreimageBound(key.size()) bytes.
size_t putLeafPreimage(uint8_t* out, uint32_t version, Bytes key, const uint8_t* valueDigest);

// A branch preimage never exceeds 78 bytes: varints of a one-byte height (2),
// of a 32-bit leaf count and version doubled (5 each), and two digests with
// their one-byte prefixes (66).
constexpr size_t kBranchPreimageMax = 2 + 5 + 5 + 33 + 33;

// Writes the branch preimage varint(height) | varint(leafCount) |
// varint(version) | bytes(left) | bytes(right) at out and returns its length.
inline size_t putBranchPreimage(uint8_t* out, const Branch& b, const uint8_t* leftHash,
                                const uint8_t* rightHash) {
  uint8_t* p = out;
  p = putVarint(p, b.height);
  p = putVarint(p, b.leafCount);
  p = putVarint(p, b.version);
  *p++ = kDigestSize;
  std::memcpy(p, leftHash, kDigestSize);
  p += kDigestSize;
  *p++ = kDigestSize;
  std::memcpy(p, rightHash, kDigestSize);
  return static_cast<size_t>(p + kDigestSize - out);
}

}  // namespace merkfix
