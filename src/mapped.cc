// mmapRO, mmapRW and unmap over POSIX descriptors.
#include "mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "die.h"
#include "msync_linux.h"

namespace merkfix {
namespace {

FileId idOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

uint8_t* mapReadOnly(int fd, uint64_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) die(sysError(errno));
  return static_cast<uint8_t*>(p);
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : view(other.view), fd(other.fd), id(other.id), path(std::move(other.path)) {
  other.view = {};
  other.fd = -1;
}

MappedFile::~MappedFile() {
  if (!view.empty()) ::munmap(view.data(), view.size());
  if (fd >= 0) ::close(fd);
}

MappedFile mmapRO(const std::string& path) {
  MappedFile f;
  f.path = path;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) die(sysError("open", path, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) die(sysError("stat", path, errno));
  // A directory cannot be mapped, and a device or pipe has no size to map:
  // only a regular file is a record file.
  if (!S_ISREG(st.st_mode)) die(format("%s: не обычный файл", path.c_str()));
  f.id = idOf(st);
  if (st.st_size > 0) {
    f.view = MutableBytes(mapReadOnly(f.fd, st.st_size), st.st_size);
  }
  return f;
}

MappedFile openRW(const std::string& path, std::span<const NamedFile> mustDiffer) {
  MappedFile f;
  f.path = path;
  // Opened without O_TRUNC: the file is compared with mustDiffer first, so
  // that an output naming an input never empties it.
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f.fd < 0) die(sysError("open", path, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) die(sysError("stat", path, errno));
  f.id = idOf(st);
  for (const NamedFile& other : mustDiffer) {
    if (other.id == f.id) {
      die(format("%s: тот же файл, что и %s", path.c_str(), other.path.c_str()));
    }
  }
  return f;
}

Error sizeAndMap(MappedFile& f, uint64_t size) {
  if (::ftruncate(f.fd, 0) != 0) return sysError("truncate", f.path, errno);
  if (size == 0) return {};
  if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0) return sysError("truncate", f.path, errno);
  // Reserve the blocks now: on a full file system a store through the mapping
  // would otherwise end the process with a bus error.
  if (int err = ::posix_fallocate(f.fd, 0, static_cast<off_t>(size));
      err != 0 && err != EOPNOTSUPP) {
    return sysError("fallocate", f.path, err);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (p == MAP_FAILED) return sysError(errno);
  f.view = MutableBytes(static_cast<uint8_t*>(p), size);
  return {};
}

MappedFile mmapRW(const std::string& path, uint64_t size, std::span<const NamedFile> mustDiffer) {
  MappedFile f = openRW(path, mustDiffer);
  die(sizeAndMap(f, size));
  return f;
}

void unmap(MappedFile& file, bool sync) {
  if (!file.view.empty()) {
    if (sync) die(msync(file.view));
    if (::munmap(file.view.data(), file.view.size()) != 0) die(sysError(errno));
    file.view = {};
  }
  if (::close(file.fd) != 0) die(sysError("close", file.path, errno));
  file.fd = -1;
}

std::optional<FileId> pathId(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return idOf(st);
}

}  // namespace merkfix
