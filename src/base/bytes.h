// Byte views and the little-endian reads of fixed-width integers. Depends on
// nothing of the project, so that every layer can use it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace merkfix {

// A byte view: a start and a length, owning nothing.
using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// Every file format is little-endian, and the reads below copy the bytes as
// they stand: a big-endian host would need byte swaps here.
static_assert(std::endian::native == std::endian::little, "merkfix reads little-endian files");

// The unsigned 32-bit integer stored at p (any alignment).
inline uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The unsigned 64-bit integer stored at p (any alignment).
inline uint64_t readU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace merkfix
