// mmapRO, mmapRW and unmap over the descriptors that files opens.
#include "io/mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/workers.h"
#include "io/map_faults.h"
#include "io/pages_ahead.h"
#include "io/stretches.h"
#include "io/write_back.h"

namespace merkfix {

namespace {

// Unmaps the view of an input or an output, if it has one. Returns the error.
template <typename Byte>
Error unmapView(MappedFile<Byte>& file) {
  if (file.view.empty()) return {};
  forgetMapping(file.view.data());
  // munmap takes a mutable address: an input's view is const for its readers.
  uint8_t* const start = const_cast<uint8_t*>(file.view.data());
  // Unmapping a page the mapping has used marks it used again, and a page
  // marked twice moves to the active list under its lock: a third of the
  // time munmap spends on the pages of a written output. Advice of random
  // access first stops that marking; nothing is read through the mapping
  // after it, and the page cache ages the file's pages as if read once.
  (void)::madvise(start, file.view.size(), MADV_RANDOM);
  // A stretch at a time: unmapping takes time in proportion to the pages
  // mapped, and a signal waits for the call.
  int failed = 0;
  inStretches(0, file.view.size(), [&](uint64_t at, uint64_t n) {
    if (::munmap(start + at, static_cast<size_t>(n)) == 0) return true;
    failed = errno;
    return false;
  });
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
    uint8_t* const start = const_cast<uint8_t*>(view.data());
    inStretches(0, view.size(), [&](uint64_t at, uint64_t n) {
      ::munmap(start + at, static_cast<size_t>(n));
      return true;
    });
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

Error sizeAndMap(MappedOutput& f, uint64_t size, bool reserve) {
  // Emptied first: the old content must not survive in the new length.
  if (Error err = setLength(f.fd, f.path, 0, false); !err.empty()) return err;
  if (size == 0) return {};
  if (Error err = setLength(f.fd, f.path, size, reserve); !err.empty()) return err;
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

bool mapForWriting(const MappedOutput& file, uint64_t offset, uint64_t length) {
  // Every page that holds a byte of the stretch: the mapping covers the
  // last partial page of the file.
  const size_t page = pageSize();
  const uint64_t first = offset / page * page;
  const uint64_t last =
      (std::min<uint64_t>(offset + length, file.view.size()) + page - 1) / page * page;
  if (first >= last) return true;
#ifdef MADV_POPULATE_WRITE
  return adviseInStretches(file.view.data() + first, last - first, MADV_POPULATE_WRITE);
#else
  return false;
#endif
}

Error startWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return {};
  // Unmapped first: the pages' data stays in the page cache, marked dirty,
  // and their write-back then has no mapping to write-protect page by page
  // (each of which would stop the other processors to flush their TLBs).
  // The partial pages at both ends may still be in use and stay mapped.
  if (const PageRange r = wholePages(file.view, offset, offset + length); r.first < r.last) {
    (void)adviseInStretches(file.view.data() + r.first, r.last - r.first, MADV_DONTNEED);
  }
  return startRange(file.fd.get(), file.path, offset, length);
}

void dropWrittenPages(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  inStretches(offset, offset + length, [&](uint64_t at, uint64_t n) {
    (void)::posix_fadvise(file.fd.get(), static_cast<off_t>(at), static_cast<off_t>(n),
                          POSIX_FADV_DONTNEED);
    return true;
  });
}

Error waitWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length) {
  if (length == 0) return {};
  return syncRange(file.fd.get(), file.path, offset, length);
}

void dropPages(Bytes view, uint64_t offset, uint64_t length) {
  const PageRange r = wholePages(view, offset, offset + length);
  if (r.last <= r.first) return;
#ifdef MADV_PAGEOUT
  (void)adviseInStretches(const_cast<uint8_t*>(view.data()) + r.first, r.last - r.first,
                          MADV_PAGEOUT);
#endif
}

void leavePageTables(std::span<const Bytes> views, int threads) {
  struct Stretch {
    uint8_t* start;
    uint64_t length;
  };
  std::vector<Stretch> stretches;
  for (const Bytes view : views) {
    if (view.empty()) continue;
    uint8_t* const start = const_cast<uint8_t*>(view.data());
    // As before munmap (unmapView): pages leaving a mapping that used them
    // are not marked used again.
    (void)::madvise(start, view.size(), MADV_RANDOM);
    const size_t page = pageSize();
    const uint64_t length = (view.size() + page - 1) / page * page;
    inStretches(0, length, [&](uint64_t at, uint64_t n) {
      stretches.push_back(Stretch{start + at, n});
      return true;
    });
  }
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t k = next.fetch_add(1); k < stretches.size(); k = next.fetch_add(1)) {
      (void)::madvise(stretches[k].start, static_cast<size_t>(stretches[k].length), MADV_DONTNEED);
    }
  };
  Workers others;
  const size_t count = std::min(static_cast<size_t>(std::max(threads, 1)), stretches.size());
  // Advice only: a thread the system refuses leaves its stretches to the
  // others, or to the unmapping.
  try {
    for (size_t t = 1; t < count; ++t) others.start(take);
  } catch (const std::system_error&) {
  }
  take();
  others.join();
}

Error unmap(MappedInput& file) {
  if (Error err = unmapView(file); !err.empty()) return err;
  return closeFile(file);
}

Error unmap(MappedOutput& file, bool sync) {
  if (sync) {
    // The data a stretch at a time by the descriptor (the pages written
    // through the mapping are the file's), then one sync for what is left:
    // the file's length and blocks, the device's cache. Not msync a stretch
    // at a time: each such call also syncs the file's own records and waits
    // for any write-back of the file that the system has under way, which on
    // a disk took up to 0.4 s, and a signal waits for each call
    // (signal_bench's refill on ext4).
    uint64_t size = file.view.size();
    struct stat st;
    if (file.view.empty() && ::fstat(file.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    }
    Error err;
    if (size > 0) err = syncRange(file.fd.get(), file.path, 0, size);
    if (err.empty()) err = syncFile(file.fd.get(), file.path, true);
    if (!err.empty()) return err;
  }
  if (Error err = unmapView(file); !err.empty()) return err;
  return sync ? closeOutput(file.fd.release(), file.path) : closeFile(file);
}

}  // namespace merkfix
