// The leaf and inner ops of the proofs, cut from the records' preimages.
#include "app/proof_steps.h"

#include <cstring>

#include "base/varint.h"

namespace merkfix {

size_t putLeafOpPrefix(uint8_t* out, uint32_t version) {
  return static_cast<size_t>(putVarint(putVarint(putVarint(out, 0), 1), version) - out);
}

const char* leafCannotCarry(Bytes key, Bytes value) {
  if (key.empty()) return "пустой ключ, которого доказательство ICS-23 не несёт";
  if (value.empty()) return "пустое значение, которого доказательство ICS-23 не несёт";
  return nullptr;
}

const char* putInnerOp(const Branch& b, bool leftOnPath, const uint8_t* hashes,
                       ics23::InnerOp* op) {
  // Height 0 is the leaf preimage's first byte: a verifier could not tell
  // such a step from a leaf, and the spec refuses it.
  if (b.height == 0) return "высота 0: шаг доказательства ICS-23 начался бы с префикса листа 0x00";
  uint8_t head[3 * kMaxVarintBytes];
  const uint8_t* end = putVarint(putVarint(putVarint(head, b.height), b.leafCount), b.version);
  const size_t own = static_cast<size_t>(end - head) + 1;  // and the left hash's 0x20
  // Only a height of 64 or more with a leaf count and a version of 2^27 or
  // more each takes 13.
  if (own > ics23::kMaxInnerPrefix) {
    return "префикс шага доказательства ICS-23 длиннее 12 байт";
  }
  uint8_t* p = op->bytes;
  std::memcpy(p, head, own - 1);
  p += own - 1;
  *p++ = kDigestSize;
  if (leftOnPath) {
    op->prefixLength = static_cast<uint8_t>(p - op->bytes);
    *p++ = kDigestSize;
    std::memcpy(p, hashes + kDigestSize, kDigestSize);
    op->suffixLength = 1 + kDigestSize;
  } else {
    std::memcpy(p, hashes, kDigestSize);
    p += kDigestSize;
    *p++ = kDigestSize;
    op->prefixLength = static_cast<uint8_t>(p - op->bytes);
    op->suffixLength = 0;
  }
  return nullptr;
}

}  // namespace merkfix
