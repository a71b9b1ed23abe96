// Whole-file shared memory mappings: mmapRO for inputs, mmapRW for outputs of a
// known size, and unmap with an optional synchronous write-back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/die.h"
#include "io/files.h"

namespace merkfix {

// A whole-file mapping and the open file it maps. An empty file has an empty
// view (no mapping) and still an open file. Inputs are mapped read-only: their
// view must never be written. Released through unmap; one that is still held
// when it goes out of scope (only when a failure unwinds, in builds where die
// throws) is released without write-back.
struct MappedFile {
  MutableBytes view;
  Fd fd;
  FileId id;
  std::string path;

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  Bytes bytes() const { return view; }
};

// Opens path read-only and maps the whole regular file shared and read-only.
// Fatal (through die) on any failure, naming the operation and the path; a
// directory, device or other non-regular file is refused. Every mapping made
// here is noted for the bus-error handler (map_faults.h) until it is released.
MappedFile mmapRO(const std::string& path);

// Opens path read-write (created with mode 0644 before the umask), refuses it
// when it is one of mustDiffer, then truncates it, sets its length to size
// bytes, reserves the space (so that a full file system is reported here and
// not as a fault on first write) and maps it shared, readable and writable.
// Every byte reads as zero until written. Fatal on any failure.
MappedFile mmapRW(const std::string& path, uint64_t size,
                  std::span<const NamedFile> mustDiffer = {});

// mmapRW in two steps, so that a mode can size several outputs at once:
// openRW opens (creating with mode 0644) and refuses the file like mmapRW
// into *out, without changing it. Returns the error; on a refusal *out still
// holds the file.
[[nodiscard]] Error openRW(const std::string& path, std::span<const NamedFile> mustDiffer,
                           MappedFile* out);
// sizeAndMap then empties it, sets its length, reserves its space and maps
// it. Returns the error instead of ending the process, so that it may run on
// any thread.
[[nodiscard]] Error sizeAndMap(MappedFile& file, uint64_t size);

// For files larger than memory, on the stretch [offset, offset + length) of
// a mapped file that the run has finished with:
//   startWriteBack: an output's stretch leaves this process's page tables
//     (its data stays in the page cache; a later use maps it again) and
//     starts going to the disk now, so that later its pages are clean and
//     the final write-back has little to do.
//   waitWriteBack: waits until an output's stretch is on the disk. It
//     reports any write-back error of the file since the last check: the
//     run must end with it, and nothing of the file may leave the page cache
//     after it.
//   dropWrittenPages: an output's stretch leaves the page cache, once
//     waitWriteBack has succeeded on it: a dirty page is not dropped.
//   dropPages: an input's mapped stretch leaves the page cache.
// The two write-backs return the error ("write <path>: ..."); the drops are
// advice only, and a failure leaves the pages to the system's own reclaim.
[[nodiscard]] Error startWriteBack(const MappedFile& file, uint64_t offset, uint64_t length);
[[nodiscard]] Error waitWriteBack(const MappedFile& file, uint64_t offset, uint64_t length);
void dropWrittenPages(const MappedFile& file, uint64_t offset, uint64_t length);
void dropPages(Bytes view, uint64_t offset, uint64_t length);

// Releases a mapped file. With sync (an output whose result is complete),
// first writes its view back to the file synchronously, or, for an empty
// output, its length; a failure of that or of the close is "write <path>:
// ...", fatal like every other. Then unmaps it and closes the file. Fatal on
// failure.
void unmap(MappedFile& file, bool sync);

}  // namespace merkfix
