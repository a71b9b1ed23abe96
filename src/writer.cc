// The buffered writer and the creation of a written (not mapped) output.
#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merkfix {

Writer::Writer(int fd, std::string name, size_t capacity)
    : fd_(fd), name_(std::move(name)), buffer_(capacity) {}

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
  used_ = 0;
  return {};
}

OutputFd::~OutputFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OutputFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

OutputFd createOutput(const std::string& path, const NamedFile& mustDiffer) {
  // Opened without O_TRUNC and compared first, so that an output naming the
  // input (by any path or link) never empties it.
  OutputFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  const int fd = out.get();
  if (fd < 0) die(sysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) die(sysError("stat", path, errno));
  if (FileId{st.st_dev, st.st_ino} == mustDiffer.id) {
    die(format("%s: тот же файл, что и %s", path.c_str(), mustDiffer.path.c_str()));
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) die(sysError("truncate", path, errno));
  return out;
}

void closeIgnoringError(OutputFd& fd) { ::close(fd.release()); }

}  // namespace merkfix
