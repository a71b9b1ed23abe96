// The buffered writer.
#include "writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace merkfix {

// The capacity must be above zero, or put makes no progress. Destruction writes nothing out, so
// the caller must end with flush.
Writer::Writer(int fd, std::string name, size_t capacity)
    : fd_(fd), name_(std::move(name)), buffer_(capacity) {}

// With capacity 8 and 5 bytes held, 12 more cause two flushes and leave 1.
Error Writer::put(Bytes bytes) {
  while (!bytes.empty()) {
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
  size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name_, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Reached only once all is written; after an error used_ stays, and another flush would start
  // again from the first byte.
  used_ = 0;
  return {};
}

}  // namespace merkfix
