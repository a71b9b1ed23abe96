// Whole-file shared memory mappings: mmapRO for inputs, typed read-only,
// mmapRW for outputs of a known size, and unmap, with an optional synchronous
// write-back for outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "io/files.h"

namespace merkfix {

// A whole-file mapping and the open file it maps: an input's or an output's,
// which differ only in whether the view's bytes (Byte) may be written. An
// empty file has an empty view (no mapping) and still an open file. Released
// through unmap; one that is still held when it goes out of scope (given up
// after a failure) is released without write-back.
template <typename Byte>
struct MappedFile {
  std::span<Byte> view;
  Fd fd;
  FileId id;
  std::string path;

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
};

// An input, mapped read-only: its bytes are const, so that no mode can write
// through its view (inputs are never modified, and a store into a read-only
// mapping would end the process with a signal).
using MappedInput = MappedFile<const uint8_t>;
// An output, mapped readable and writable.
using MappedOutput = MappedFile<uint8_t>;

extern template struct MappedFile<const uint8_t>;
extern template struct MappedFile<uint8_t>;

// Opens path read-only and maps the whole regular file shared and read-only
// into *out. Returns the error of any failure, naming the operation and the
// path; a directory, device or other non-regular file is refused. Every
// mapping made here is noted for the bus-error handler (map_faults.h) until it
// is released.
[[nodiscard]] Error mmapRO(const std::string& path, MappedInput* out);

// Opens path read-write (created with mode 0644 before the umask), refuses it
// when it is one of mustDiffer, then truncates it, sets its length to size
// bytes, reserves the space (so that a full file system is reported here and
// not as a fault on first write) and maps it shared, readable and writable.
// Every byte reads as zero until written. The mapping goes to *out; returns
// the error of any failure.
[[nodiscard]] Error mmapRW(const std::string& path, uint64_t size, MappedOutput* out,
                           std::span<const NamedFile> mustDiffer = {});

// mmapRW in two steps, so that a mode can size several outputs at once:
// openRW opens (creating with mode 0644) and refuses the file like mmapRW
// into *out, without changing it. Returns the error; on a refusal *out still
// holds the file.
[[nodiscard]] Error openRW(const std::string& path, std::span<const NamedFile> mustDiffer,
                           MappedOutput* out);
// sizeAndMap then empties it, sets its length, reserves its space (unless
// told not to: the caller then reserves it a stretch at a time, with
// reserveRange or mapForWriting) and maps it. Returns the error; it may run on any
// thread.
[[nodiscard]] Error sizeAndMap(MappedOutput& file, uint64_t size, bool reserve = true);

// Maps the pages of bytes [offset, offset + length) of an output's view into
// this process's page tables for writing, now, so that the first store to
// each costs no fault. On a memory file system this is what takes each
// page's room: true means every page of the stretch has its room and is
// safe to write. False when some page was not mapped (no room left, or a
// system without the call); the stretch is then still to be reserved.
bool mapForWriting(const MappedOutput& file, uint64_t offset, uint64_t length);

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
[[nodiscard]] Error startWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length);
[[nodiscard]] Error waitWriteBack(const MappedOutput& file, uint64_t offset, uint64_t length);
void dropWrittenPages(const MappedOutput& file, uint64_t offset, uint64_t length);
void dropPages(Bytes view, uint64_t offset, uint64_t length);

// Takes every page of the mapped views out of this process's page tables, on
// `threads` threads at once, a stretch of each view at a time; their data
// stays in the page cache (an output's still to be written back by unmap,
// and a later use maps it again). For the end of a run on many processors:
// unmapping takes time in proportion to the pages mapped, under the
// process's one lock of its mappings, while the pages leave here side by
// side, and the unmapping after it has little left to do (refill_bench
// random-10000000, PINS="12,13 all", and with its outputs on the disk).
void leavePageTables(std::span<const Bytes> views, int threads);

// Releases an input: unmaps it and closes the file. Returns the error of
// either.
[[nodiscard]] Error unmap(MappedInput& file);
// Releases an output. With sync (an output whose result is complete), first
// writes its view back to the file synchronously, or, for an empty output,
// its length; a failure of that or of the close is "write <path>: ...".
// Then unmaps it and closes the file. Returns the first error, and stops
// there (what is still held is released when the file goes).
[[nodiscard]] Error unmap(MappedOutput& file, bool sync);

}  // namespace merkfix
