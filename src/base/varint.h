// Writing varints: the unsigned base-128 form, and the zigzag form of a
// signed integer. The record hashes' preimages and the proofs' wire form are
// both made of them; the protobuf reader decodes them (proto/wire.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace merkfix {

// The longest varint: 64 bits at 7 bits a byte.
inline constexpr size_t kMaxVarintBytes = 10;

// Writes u as an unsigned base-128 varint at p: seven bits a byte, least
// significant group first, the top bit set on every byte but the last.
// Returns the end. The length prefix of a byte string (the system's
// appendBytes) is this varint of its byte count, followed by the bytes.
// Requires: room for kMaxVarintBytes at p.
inline uint8_t* putUvarint(uint8_t* p, uint64_t u) {
  while (u >= 0x80) {
    *p++ = static_cast<uint8_t>(u) | 0x80;
    u >>= 7;
  }
  *p++ = static_cast<uint8_t>(u);
  return p;
}

// The number of bytes putUvarint writes for u.
inline constexpr size_t uvarintSize(uint64_t u) {
  size_t n = 1;
  for (; u >= 0x80; u >>= 7) ++n;
  return n;
}

// Writes x in zigzag form (2x for x >= 0, else the complement of 2x) as an
// unsigned base-128 varint at p (the system's appendVarint, at most 10
// bytes); returns the end.
inline uint8_t* putVarint(uint8_t* p, int64_t x) {
  const uint64_t doubled = static_cast<uint64_t>(x) << 1;
  return putUvarint(p, x >= 0 ? doubled : ~doubled);
}

}  // namespace merkfix
