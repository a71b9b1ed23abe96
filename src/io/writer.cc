// The buffered writer.
#include "io/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace merkfix {

// Requires: capacity above zero, as put advances only by what fits. Destruction writes nothing, so
// the caller must end with flush.
Writer::Writer(int fd, std::string name, size_t capacity)
    : fd_(fd), name_(std::move(name)), buffer_(capacity) {}

Error Writer::put(Bytes bytes) {
  while (!bytes.empty()) {
    // With capacity 8 and 6 bytes held, a put of 5 copies 2, flushes, then holds 3.
    size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == buffer_.size()) {
      if (Error err = flush(); !err.empty()) return err;
    }
  }
  return {};
}

Error Writer::flush() {
  const Error err = writeAll(fd_, name_, Bytes(buffer_).first(used_));
  // Emptied even on failure: the unwritten bytes are dropped, and a later flush does not retry
  // them.
  used_ = 0;
  return err;
}

Error writeAll(int fd, const std::string& name, Bytes bytes) {
  // Empty bytes make no system call, so flushing an empty buffer succeeds whatever the state of
  // fd.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Error writeStdout(std::string_view text) {
  return writeAll(STDOUT_FILENO, "-",
                  Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace merkfix
