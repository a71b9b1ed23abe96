// A buffered writer over a file descriptor: records go out in large writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "die.h"

namespace merkfix {

// Bytes are gathered in one buffer of a fixed capacity and written out each
// time it fills, so that many small records cost few system calls.
class Writer {
 public:
  // Writes to the open descriptor fd, which it does not own; name is used in
  // messages only ("-" for standard output).
  Writer(int fd, std::string name, size_t capacity);

  // Appends bytes, writing the buffer out whenever it fills.
  Error put(Bytes bytes);
  // Writes out whatever the buffer holds.
  Error flush();

 private:
  int fd_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

}  // namespace merkfix
