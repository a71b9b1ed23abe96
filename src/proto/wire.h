// The protobuf wire format without a schema: unsigned varint decoding, the
// field walker `fields`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/varint.h"

namespace merkfix {

// A decoded varint and the number of bytes it took (1 to kMaxVarintBytes).
struct Varint {
  uint64_t value = 0;
  size_t used = 0;
};

// Decodes the unsigned varint at the start of b: 7 bits from each byte, least
// significant first, up to and including the first byte below 0x80. Bytes
// after the varint are not looked at. Encodings longer than needed are
// accepted (80 00 is 0 in two bytes).
// Returns nothing when the varint is incomplete (b ends while the top bit is
// still set) or overflows (a 10th byte above 1, or an 11th byte needed); the
// callers treat both alike. Never reads outside b.
std::optional<Varint> readVarint(Bytes b);

// The wire types the walker knows.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireLength = 2;
inline constexpr int kWireFixed32 = 5;

// Called once for each varint and each length-delimited field, in file order:
// number is the whole tag shifted right by 3 (any 64-bit value, 0 included);
// wireType is kWireVarint or kWireLength; value is the varint (0 for a
// length-delimited field); bytes is a view into the walked input holding a
// length-delimited field's contents (empty for a varint). The view lives as
// long as the input does.
using FieldVisitor =
    std::function<void(uint64_t number, int wireType, uint64_t value, Bytes bytes)>;

// Walks the one message that fills msg, field by field, handing each varint
// and length-delimited field to visit before moving past it. Fixed 64-bit and
// fixed 32-bit fields are skipped without a call. Nested messages are not
// walked; the visitor may call fields on their bytes.
// Returns the error of malformed input, where the walk stops (the fields
// before it have been visited): a bad tag, a bad varint value, a bad length
// or one longer than what remains, a fixed field cut short, or wire type 3,
// 4, 6 or 7. Never reads outside msg.
[[nodiscard]] Error fields(Bytes msg, const FieldVisitor& visit);

}  // namespace merkfix
