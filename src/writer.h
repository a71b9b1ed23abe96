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

// An output descriptor that closes itself if it is still held when it goes
// out of scope (only when a failure unwinds, in builds where die throws).
class OutputFd {
 public:
  explicit OutputFd(int fd = -1) : fd_(fd) {}
  OutputFd(OutputFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFd& operator=(OutputFd&&) = delete;
  ~OutputFd();
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();

 private:
  int fd_;
};

// Creates path for writing (mode 0666 before the umask) after checking that
// it is not the file `mustDiffer`, then truncates it. Fatal on failure.
OutputFd createOutput(const std::string& path, const NamedFile& mustDiffer);

// Closes the held descriptor; the result is ignored, as the strip output's
// close is.
void closeIgnoringError(OutputFd& fd);

}  // namespace merkfix
