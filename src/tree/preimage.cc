// The leaf preimages.
#include "tree/preimage.h"

#include <cstring>

namespace merkfix {

size_t putLeafPreimageFront(uint8_t* out, uint32_t version, Bytes key) {
  uint8_t* p = out + putLeafHead(out, version, static_cast<uint32_t>(key.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = kDigestSize;
  return static_cast<size_t>(p - out);
}

size_t putLeafPreimage(uint8_t* out, uint32_t version, Bytes key, const uint8_t* valueDigest) {
  const size_t front = putLeafPreimageFront(out, version, key);
  std::memcpy(out + front, valueDigest, kDigestSize);
  // For version 1 and a 32-byte key, front is 4 + 32 + 1 = 37 and the whole preimage 69 bytes.
  return front + kDigestSize;
}

}  // namespace merkfix
