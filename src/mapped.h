// Whole-file shared memory mappings: mmapRO for inputs, mmapRW for outputs of a
// known size, unmap with an optional synchronous write-back; and the identity
// of files, so that a mode can refuse an output that is one of its inputs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "die.h"

namespace merkfix {

// A byte view: a start and a length, owning nothing.
using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// The device and inode of a file: two paths name the same file exactly when
// their identities are equal (hard links and symbolic links included).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A whole-file mapping and the open file it maps. An empty file has an empty
// view (no mapping) and still an open file. Inputs are mapped read-only: their
// view must never be written. Released through unmap; one that is still held
// when it goes out of scope (only when a failure unwinds, in builds where die
// throws) is released without write-back.
struct MappedFile {
  MutableBytes view;
  int fd = -1;
  FileId id;
  std::string path;

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  Bytes bytes() const { return view; }
};

// A file that an output must not be, with the path that named it.
struct NamedFile {
  FileId id;
  std::string path;
};

// Opens path read-only and maps the whole regular file shared and read-only.
// Fatal (through die) on any failure, naming the operation and the path; a
// directory, device or other non-regular file is refused.
MappedFile mmapRO(const std::string& path);

// Opens path read-write (created with mode 0644 before the umask), refuses it
// when it is one of mustDiffer, then truncates it, sets its length to size
// bytes, reserves the space (so that a full file system is reported here and
// not as a fault on first write) and maps it shared, readable and writable.
// Every byte reads as zero until written. Fatal on any failure.
MappedFile mmapRW(const std::string& path, uint64_t size,
                  std::span<const NamedFile> mustDiffer = {});

// mmapRW in two steps, so that a mode can size several outputs at once:
// openRW opens (creating with mode 0644) and refuses the file like mmapRW,
// without changing it; fatal on failure.
MappedFile openRW(const std::string& path, std::span<const NamedFile> mustDiffer);
// sizeAndMap then empties it, sets its length, reserves its space and maps
// it. Returns the error instead of ending the process, so that it may run on
// any thread.
Error sizeAndMap(MappedFile& file, uint64_t size);

// Releases a mapped file: when sync is set, writes the view back to the file
// synchronously first; then unmaps it and closes the file. Fatal on failure.
void unmap(MappedFile& file, bool sync);

// The identity of the file that path names (following symbolic links), or
// nothing when no such file exists yet.
std::optional<FileId> pathId(const std::string& path);

}  // namespace merkfix
