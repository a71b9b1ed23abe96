// The checked write-back calls over fsync, fdatasync, sync_file_range and
// close.
#include "io/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/fault_seam.h"
#include "io/stretches.h"

namespace merkfix {

namespace {

// Reads errno as it stands, so it must run straight after the call that failed.
Error failed(const std::string& path) { return sysError("write", path, errno); }

}  // namespace

Error startRange(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  // The second argument is an end, not a length. A zero length makes no system call and succeeds,
  // whereas sync_file_range itself would take 0 as everything up to the end of the file.
  if (!inStretches(offset, offset + length,
                   [&](uint64_t at, uint64_t n) {
                     return ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n),
                                              SYNC_FILE_RANGE_WRITE) == 0;
                   }) ||
      seamFails(SeamCall::kStartRange)) {
    return failed(path);
  }
  return {};
}

Error syncRange(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  if (!inStretches(offset, offset + length,
                   [&](uint64_t at, uint64_t n) {
                     // Waiting first matters for a page dirtied again while an earlier write of it
                     // is in flight: the write step alone would skip it.
                     return ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n),
                                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                  SYNC_FILE_RANGE_WAIT_AFTER) == 0;
                   }) ||
      seamFails(SeamCall::kSyncRange)) {
    return failed(path);
  }
  return {};
}

Error syncFile(int fd, const std::string& path, bool dataOnly) {
  if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0 || seamFails(SeamCall::kSyncFile)) {
    return failed(path);
  }
  return {};
}

Error syncOutput(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  // fsync fails with EINVAL on a pipe or terminal, which would turn good output into an error.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return {};
  return syncFile(fd, path);
}

// The caller must not use or close fd again, even when an error is returned.
Error closeOutput(int fd, const std::string& path) {
  // After an interrupted close the descriptor is gone on Linux: no retry.
  if (::close(fd) != 0 || seamFails(SeamCall::kClose)) return failed(path);
  return {};
}

}  // namespace merkfix
