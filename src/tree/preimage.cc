// Varint encoding and the leaf and branch preimages.
#include "tree/preimage.h"

#include <cstring>

namespace merkfix {

namespace {
uint64_t zigzag(int64_t x) {
  const uint64_t doubled = static_cast<uint64_t>(x) << 1;
  return x >= 0 ? doubled : ~doubled;
}
}  // namespace

void appendVarint(std::vector<uint8_t>& buffer, int64_t x) {
  uint8_t tmp[10];
  buffer.insert(buffer.end(), tmp, putUvarint(tmp, zigzag(x)));
}

void appendBytes(std::vector<uint8_t>& buffer, Bytes bytes) {
  uint8_t tmp[10];
  buffer.insert(buffer.end(), tmp, putUvarint(tmp, bytes.size()));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

size_t putLeafHead(uint8_t* out, uint32_t version, uint32_t keyLength) {
  uint8_t* p = out;
  *p++ = 0x00;  // height 0
  *p++ = 0x02;  // size 1
  p = putUvarint(p, zigzag(version));
  p = putUvarint(p, keyLength);
  return static_cast<size_t>(p - out);
}

size_t putLeafPreimage(uint8_t* out, uint32_t version, Bytes key, const uint8_t* valueDigest) {
  uint8_t* p = out + putLeafHead(out, version, static_cast<uint32_t>(key.size()));
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = kDigestSize;
  std::memcpy(p, valueDigest, kDigestSize);
  return static_cast<size_t>(p + kDigestSize - out);
}

size_t putBranchPreimage(uint8_t* out, const Branch& b, const uint8_t* leftHash,
                         const uint8_t* rightHash) {
  uint8_t* p = out;
  p = putUvarint(p, zigzag(b.height));
  p = putUvarint(p, zigzag(b.leafCount));
  p = putUvarint(p, zigzag(b.version));
  *p++ = kDigestSize;
  std::memcpy(p, leftHash, kDigestSize);
  p += kDigestSize;
  *p++ = kDigestSize;
  std::memcpy(p, rightHash, kDigestSize);
  return static_cast<size_t>(p + kDigestSize - out);
}

}  // namespace merkfix
