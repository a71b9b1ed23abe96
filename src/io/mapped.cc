// mmapRO, mmapRW and unmap over the descriptors that files opens.
#include "io/mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/map_faults.h"
#include "io/msync_linux.h"
#include "io/pages_ahead.h"

namespace merkfix {

namespace {

// Unmaps the view of an input or an output, if it has one. Returns the error.
template <typename Byte>
Error unmapView(MappedFile<Byte>& file) {
  if (file.view.empty()) return {};
  forgetMapping(file.view.data());
  forgetLoneFaults(file.view.data());
  // munmap takes a mutable address: an input's view is const for its readers.
  uint8_t* const start = const_cast<uint8_t*>(file.view.data());
  // Unmapping a page the mapping has used marks it used again, and a page
  // marked twice moves to the active list under its lock: a third of the
  // time munmap spends on the pages of a written output. Advice of random
  // access first stops that marking; nothing is read through the mapping
  // after it, and the page cache ages the file's pages as if read once.
  (void)::madvise(start, file.view.size(), MADV_RANDOM);
  const int failed = ::munmap(start, file.view.size()) != 0 ? errno : 0;
  file.view = {};
  if (failed != 0) return sysError("munmap", file.path, failed);
  return {};
}

// Closes an input, or an output released without write-back. Returns the error.
template <typename Byte>
Error closeFile(MappedFile<Byte>& file) {
  if (::close(file.fd.release()) != 0) return sysError("close", file.path, errno);
  return {};
}

}  // namespace

template <typename Byte>
MappedFile<Byte>::MappedFile(MappedFile&& other) noexcept
    : view(other.view), fd(std::move(other.fd)), id(other.id), path(std::move(other.path)) {
  other.view = {};
}

template <typename Byte>
MappedFile<Byte>::~MappedFile() {
  if (!view.empty()) {
    forgetMapping(view.data());
    forgetLoneFaults(view.data());
    ::munmap(const_cast<uint8_t*>(view.data()), view.size());
  }
}

template struct MappedFile<const uint8_t>;
template struct MappedFile<uint8_t>;

Error mmapRO(const std::string& path, MappedInput* out) {
  OpenFile in;
  if (Error err = openInput(path, &in); !err.empty()) return err;
  MappedInput& f = *out;
  f.path = path;
  f.id = in.id;
  f.fd = std::move(in.fd);
  if (in.size > 0) {
    void* p = ::mmap(nullptr, in.size, PROT_READ, MAP_SHARED, f.fd.get(), 0);
    if (p == MAP_FAILED) return sysError("mmap", path, errno);
    noteMapping(p, in.size, path);
    f.view = Bytes(static_cast<const uint8_t*>(p), in.size);
  }
  return {};
}

Error openRW(const std::string& path, std::span<const NamedFile> mustDiffer, MappedOutput* out) {
  OpenFile file;
  const Error err = openOutput(path, 0644, true, mustDiffer, &file);
  out->path = path;
  out->id = file.id;
  out->fd = std::move(file.fd);
  return err;
}

Error sizeAndMap(MappedOutput& f, uint64_t size) {
  // Emptied first: the old content must not survive in the new length.
  if (Error err = setLength(f.fd, f.path, 0, false); !err.empty()) return err;
  if (size == 0) return {};
  if (Error err = setLength(f.fd, f.path, size, true); !err.empty()) return err;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd.get(), 0);
  if (p == MAP_FAILED) return sysError("mmap", f.path, errno);
  noteMapping(p, size, f.path);
  f.view = MutableBytes(static_cast<uint8_t*>(p), size);
  return {};
}

Error mmapRW(const std::string& path, uint64_t size, MappedOutput* out,
             std::span<const NamedFile> mustDiffer) {
  if (Error err = openRW(path, mustDiffer, out); !err.empty()) return err;
  return sizeAndMap(*out, size);
}

Error startWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return {};
  // Unmapped first: the pages' data stays in the page cache, marked dirty,
  // and their write-back then has no mapping to write-protect page by page
  // (each of which would stop the other processors to flush their TLBs).
  // The partial pages at both ends may still be in use and stay mapped.
  if (const PageRange r = wholePages(file.view, offset, offset + length); r.first < r.last) {
    (void)::madvise(file.view.data() + r.first, r.last - r.first, MADV_DONTNEED);
  }
  return startRange(file.fd.get(), file.path, offset, length);
}

void dropWrittenPages(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  (void)::posix_fadvise(file.fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
}

Error waitWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return {};
  return syncRange(file.fd.get(), file.path, offset, length);
}

void dropPages(Bytes view, uint64_t offset, uint64_t length) {
  const PageRange r = wholePages(view, offset, offset + length);
  if (r.last <= r.first) return;
#ifdef MADV_PAGEOUT
  (void)::madvise(const_cast<uint8_t*>(view.data()) + r.first, r.last - r.first, MADV_PAGEOUT);
#endif
}

Error unmap(MappedInput& file) {
  if (Error err = unmapView(file); !err.empty()) return err;
  return closeFile(file);
}

Error unmap(MappedOutput& file, bool sync) {
  if (sync) {
    // An empty output has no pages, but its new length must reach the disk.
    Error err =
        file.view.empty() ? syncFile(file.fd.get(), file.path, true) : msync(file.view, file.path);
    if (!err.empty()) return err;
  }
  if (Error err = unmapView(file); !err.empty()) return err;
  return sync ? closeOutput(file.fd.release(), file.path) : closeFile(file);
}

}  // namespace merkfix
