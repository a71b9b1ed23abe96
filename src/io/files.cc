// Opening, creating and reading files over POSIX descriptors.
#include "io/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace merkfix {

namespace {

FileId idOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

Error sameFile(const std::string& path, const std::string& other) {
  return format("%s: тот же файл, что и %s", path.c_str(), other.c_str());
}

}  // namespace

Error bothOutputs(const std::string& path, const std::string& other) {
  return format("%s: тот же файл, что и %s, а оба пути названы выходами", path.c_str(),
                other.c_str());
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Error openInput(const std::string& path, OpenFile* out) {
  OpenFile& f = *out;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps forever;
  // a regular file reads and maps the same with or without it.
  f.fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd.get() < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return format("%s: не обычный файл", path.c_str());
  f.id = idOf(st);
  f.size = static_cast<uint64_t>(st.st_size);
  f.regular = true;
  return {};
}

Error openOutput(const std::string& path, mode_t mode, bool readable,
                 std::span<const NamedFile> mustDiffer, OpenFile* out) {
  OpenFile& f = *out;
  const int access = (readable ? O_RDWR : O_WRONLY) | O_CLOEXEC;
  // Created exclusively first, so that the run knows whether the file is its own.
  f.fd = Fd(::open(path.c_str(), access | O_CREAT | O_EXCL, mode));
  f.created = f.fd.get() >= 0;
  if (!f.created && errno == EEXIST) {
    // An existing file, or a symbolic link, which the exclusive create never
    // follows: a dangling one names a target that this run then creates.
    f.fd = Fd(::open(path.c_str(), access));
    if (f.fd.get() < 0 && errno == ENOENT) {
      f.fd = Fd(::open(path.c_str(), access | O_CREAT, mode));
      f.created = f.fd.get() >= 0;
    }
  }
  if (f.fd.get() < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0) return sysError("stat", path, errno);
  f.id = idOf(st);
  f.size = static_cast<uint64_t>(st.st_size);
  f.regular = S_ISREG(st.st_mode);
  for (const NamedFile& other : mustDiffer) {
    if (other.id == f.id) return sameFile(path, other.path);
  }
  return {};
}

Error refuseStdout(std::span<const NamedFile> files) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return sysError("stat", "-", errno);
  for (const NamedFile& other : files) {
    if (other.id == idOf(st)) return sameFile("-", other.path);
  }
  return {};
}

Error refuseTerminalStdout() {
  if (::isatty(STDOUT_FILENO) == 1) {
    return "-: стандартный вывод — терминал, а не файл: перенаправьте его в файл или канал "
           "(> файл, | od -An -tx1)";
  }
  return {};
}

Error setLength(const Fd& fd, const std::string& path, uint64_t size, bool reserve) {
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return sysError("truncate", path, errno);
  if (reserve) return reserveRange(fd, path, 0, size);
  return {};
}

Error reserveRange(const Fd& fd, const std::string& path, uint64_t offset, uint64_t length) {
  if (length == 0) return {};
  // A store through a mapping into a hole that the file system cannot back
  // ends the process with a bus error: the blocks are reserved now instead.
  if (int err = ::posix_fallocate(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length));
      err != 0 && err != EOPNOTSUPP) {
    return sysError("fallocate", path, err);
  }
  return {};
}

Error refuseAliases(std::span<const NamedFile> inputs, std::span<const std::string> outputs) {
  std::vector<NamedFile> taken(inputs.begin(), inputs.end());
  for (const std::string& out : outputs) {
    const std::optional<FileId> id = pathId(out);
    if (!id) continue;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (taken[i].id != *id) continue;
      // The names after the inputs are the outputs before this one.
      return i < inputs.size() ? sameFile(out, taken[i].path) : bothOutputs(out, taken[i].path);
    }
    taken.push_back(NamedFile{*id, out});
  }
  return {};
}

std::optional<FileId> pathId(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return idOf(st);
}

Error readWhole(const std::string& path, std::vector<uint8_t>* out, FileId* id) {
  out->clear();
  // Opened without blocking: a named FIFO would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  // A device has no end to read to (/dev/zero would fill the memory), so
  // only files, pipes and directories get as far as reading. A directory
  // opens read-only and fails at its first read.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (id != nullptr) *id = idOf(st);
  bool readable = !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode);
  if (S_ISFIFO(st.st_mode)) {
    // An anonymous pipe has or had a writer, and its end is the end of the
    // data: it is read blocking. A named FIFO opened before its writer reads
    // as empty at once, which would pass for an empty file: it is refused.
    struct statfs fs;
    readable = ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == PIPEFS_MAGIC;
    if (readable) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return sysError("fcntl", path, errno);
      }
    }
  }
  if (!readable) return format("%s: не обычный файл", path.c_str());
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    const size_t at = out->size();
    out->resize(at + kChunk);
    const ssize_t n = ::read(fd.get(), out->data() + at, kChunk);
    const int err = errno;
    out->resize(at + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return sysError("read", path, err);
    if (n == 0) break;
  }
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace merkfix
