// Opening and creating files, the identity of files, and whole-file reads:
// every descriptor the modes use is opened here, and every failure of these
// calls is an error naming its operation and path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace merkfix {

// The device and inode of a file: two paths name the same file exactly when
// their identities are equal (hard links and symbolic links included).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A file that an output must not be, with the path that named it.
struct NamedFile {
  FileId id;
  std::string path;
};

// An open descriptor that closes itself if it is still held when it goes out
// of scope (a file given up after a failure; modes close their files
// through close(), which reports the failure).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();

 private:
  int fd_;
};

// An open regular file with what fstat said of it.
struct OpenFile {
  Fd fd;
  FileId id;
  uint64_t size = 0;
  bool regular = false;  // a regular file (an output may also be a device)
  bool created = false;  // for outputs: this run created the file
};

// Opens path read-only into *out. Returns the error when it cannot be opened
// or is not a regular file: a directory cannot be mapped, and a device or
// pipe has no size to map. The open never blocks: a FIFO without a writer is
// refused like any other file that is not regular.
[[nodiscard]] Error openInput(const std::string& path, OpenFile* out);

// Opens path for writing (readable too when `readable`) into *out, creating
// it with `mode` before the umask when it does not exist, and refuses it when
// it is one of mustDiffer. The file is not truncated: it is compared first, so
// that an output naming an input (by any path or link) never empties it.
// Returns the error; on a refusal *out still holds the file (and says whether
// this run created it), so that the caller can remove what it made.
[[nodiscard]] Error openOutput(const std::string& path, mode_t mode, bool readable,
                               std::span<const NamedFile> mustDiffer, OpenFile* out);

// Refuses standard output when it is one of files: a mode must not write its
// results into a file that it reads or writes. The message names "-".
[[nodiscard]] Error refuseStdout(std::span<const NamedFile> files);

// Refuses standard output when it is a terminal, for a mode that would
// write bytes that are not text there: "-: стандартный вывод — терминал, а
// не файл: ...", saying to redirect it.
[[nodiscard]] Error refuseTerminalStdout();

// Sets the length of the open file at path to size bytes; with reserve, also
// allocates its blocks, so that a full file system is reported here and not
// as a fault on the first store through a mapping.
[[nodiscard]] Error setLength(const Fd& fd, const std::string& path, uint64_t size, bool reserve);

// "<path>: тот же файл, что и <other>, а оба пути названы выходами": two
// output paths of one file.
[[nodiscard]] Error bothOutputs(const std::string& path, const std::string& other);

// Reserves the blocks of bytes [offset, offset + length) of fd, so that a
// store through a mapping into them never finds the file system full (which
// would end the process with a bus error). A file system that cannot reserve
// (EOPNOTSUPP) is left to report a full device when the data is written
// back. Returns "fallocate <path>: ..." on failure.
[[nodiscard]] Error reserveRange(const Fd& fd, const std::string& path, uint64_t offset,
                                 uint64_t length);

// Refuses, before anything is created or truncated, an output path that
// already names one of the inputs or another output. Outputs that do not
// exist yet are compared again by openOutput once they are opened.
[[nodiscard]] Error refuseAliases(std::span<const NamedFile> inputs,
                                  std::span<const std::string> outputs);

// The identity of the file that path names (following symbolic links), or
// nothing when no such file exists yet.
std::optional<FileId> pathId(const std::string& path);

// Reads the whole file at path into *out (replacing its contents), and puts
// the identity of what was read in *id when id is not null.
// Returns the error naming the failed operation and the path ("open" or
// "read"; a directory fails at "read"), or "<path>: не обычный файл" for a
// character or block device or a named FIFO, or empty on success. An
// anonymous pipe (standard input as /dev/stdin, a process substitution) is
// read to its end: its writer exists or has been, while a named FIFO's may
// never come, and the open must not wait for it.
[[nodiscard]] Error readWhole(const std::string& path, std::vector<uint8_t>* out,
                              FileId* id = nullptr);

}  // namespace merkfix
