// Writing to a file descriptor: a buffered writer, through which records go
// out in large writes, and result text on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace merkfix {

// Writes all of bytes to the open descriptor fd, retrying short and
// interrupted writes. Returns "write <name>: <system text>" on failure.
[[nodiscard]] Error writeAll(int fd, const std::string& name, Bytes bytes);

// Writes result text to standard output at once, unbuffered. A result that
// cannot be written is a failure of the run ("write -: ..."): a script that
// saves the results must not take a full disk for success. On a closed pipe
// the process ends on SIGPIPE, as a filter does.
[[nodiscard]] Error writeStdout(std::string_view text);

// Bytes are gathered in one buffer of a fixed capacity and written out each
// time it fills, so that many small records cost few system calls.
class Writer {
 public:
  // Writes to the open descriptor fd, which it does not own; name is used in
  // messages only ("-" for standard output).
  Writer(int fd, std::string name, size_t capacity);

  // Appends bytes, writing the buffer out whenever it fills.
  [[nodiscard]] Error put(Bytes bytes);
  // Writes out whatever the buffer holds.
  [[nodiscard]] Error flush();

 private:
  int fd_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

}  // namespace merkfix
