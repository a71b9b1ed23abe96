// A buffered writer over a file descriptor: records go out in large writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "die.h"
#include "mapped.h"

namespace merkfix {

class Writer {
 public:
  // name is used in messages only ("-" for standard output).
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

// Creates path for writing (mode 0666 before the umask) after checking that
// it is not the file `mustDiffer`, then truncates it. Fatal on failure.
int createOutput(const std::string& path, const NamedFile& mustDiffer);

// Closes fd; the result is ignored, as the strip output's close is.
void closeIgnoringError(int fd);

}  // namespace merkfix
