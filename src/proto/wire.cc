// Varint decoding and the field walker.
#include "proto/wire.h"

namespace merkfix {

std::optional<Varint> readVarint(Bytes b) {
  uint64_t value = 0;
  for (size_t i = 0; i < b.size() && i < kMaxVarintBytes; ++i) {
    const uint8_t byte = b[i];
    // The 10th byte holds only bit 63: anything above 1 is either a value
    // past 2^64 - 1 or a continuation into an 11th byte, both overflow.
    if (i == kMaxVarintBytes - 1 && byte > 1) return std::nullopt;
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) return Varint{value, i + 1};
  }
  return std::nullopt;
}

Error fields(Bytes msg, const FieldVisitor& visit) {
  while (!msg.empty()) {
    const std::optional<Varint> tag = readVarint(msg);
    if (!tag) return "битый protobuf";
    msg = msg.subspan(tag->used);
    // The number keeps all 61 high bits of the tag: a visitor asking for
    // field 1 must not see field 2^32 + 1.
    const uint64_t number = tag->value >> 3;
    const int wireType = static_cast<int>(tag->value & 7);
    switch (wireType) {
      case kWireVarint: {
        const std::optional<Varint> v = readVarint(msg);
        if (!v) return "битый varint";
        visit(number, kWireVarint, v->value, Bytes());
        msg = msg.subspan(v->used);
        break;
      }
      case kWireFixed64:
        if (msg.size() < 8) return "битое фиксированное поле";
        msg = msg.subspan(8);
        break;
      case kWireLength: {
        const std::optional<Varint> n = readVarint(msg);
        if (!n) return "битая длина";
        msg = msg.subspan(n->used);
        // Compared with what remains, never added to a position: a length
        // near 2^64 must not wrap around to a small end.
        if (n->value > msg.size()) return "битая длина";
        visit(number, kWireLength, 0, msg.first(n->value));
        msg = msg.subspan(n->value);
        break;
      }
      case kWireFixed32:
        if (msg.size() < 4) return "битое фиксированное поле";
        msg = msg.subspan(4);
        break;
      default:
        return format("неизвестный тип поля %d", wireType);
    }
  }
  return {};
}

}  // namespace merkfix
