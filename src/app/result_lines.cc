// Hexadecimal hashes and the ROOT line.
#include "app/result_lines.h"

#include "hash/hex.h"

namespace merkfix {

void appendHex(std::string& text, Bytes bytes) {
  // Sized once and written in place: diff formats millions of keys.
  const size_t at = text.size();
  text.resize(at + 2 * bytes.size());
  writeHex(text.data() + at, bytes);
}

void appendRootLine(std::string& text, Bytes root) {
  text += "ROOT ";
  appendHex(text, root);
  text += '\n';
}

void appendKeyLine(std::string& text, Bytes key, bool present, uint32_t version, Bytes value) {
  appendHex(text, key);
  if (present) {
    text += ' ';
    text += std::to_string(version);
    text += ' ';
    appendHex(text, value);
  } else {
    text += " -";
  }
  text += '\n';
}

}  // namespace merkfix
