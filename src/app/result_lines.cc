// Hexadecimal hashes and the ROOT line.
#include "app/result_lines.h"

namespace merkfix {

void appendHex(std::string& text, Bytes bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
}

void appendRootLine(std::string& text, Bytes root) {
  text += "ROOT ";
  appendHex(text, root);
  text += '\n';
}

}  // namespace merkfix
