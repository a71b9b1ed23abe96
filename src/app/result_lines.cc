// Hexadecimal hashes and the ROOT line.
#include "app/result_lines.h"

#include <cstring>

namespace merkfix {

namespace {

// The two digits of every byte value, side by side.
struct HexPairs {
  char digits[512];
  constexpr HexPairs() : digits() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      digits[2 * b] = kHex[b >> 4];
      digits[2 * b + 1] = kHex[b & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

}  // namespace

void appendHex(std::string& text, Bytes bytes) {
  // Sized once and written in place, two digits a byte: diff formats
  // millions of keys.
  const size_t at = text.size();
  text.resize(at + 2 * bytes.size());
  char* out = text.data() + at;
  for (uint8_t b : bytes) {
    std::memcpy(out, kHexPairs.digits + 2 * b, 2);
    out += 2;
  }
}

void appendRootLine(std::string& text, Bytes root) {
  text += "ROOT ";
  appendHex(text, root);
  text += '\n';
}

}  // namespace merkfix
