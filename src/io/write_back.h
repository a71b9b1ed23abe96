// The calls that write an output back to the device and say whether the
// write reached it, each checked: a write-back error that the system reports
// once and that the run throws away would be lost for good (the file's error
// is reported to one caller only, and the pages that failed are clean again
// and may leave the page cache unwritten). Each failure is returned as
// "write <path>: <system text>", the path naming the output for the message.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace merkfix {

// Starts writing bytes [offset, offset + length) of the open file fd back to
// the device, without waiting. An error already known for the file may be
// reported here; one of this write comes from a later wait or sync.
[[nodiscard]] Error startRange(int fd, const std::string& path, uint64_t offset, uint64_t length);

// Writes bytes [offset, offset + length) of fd back and waits for it: once
// this has succeeded, that stretch is on the device and its pages may leave
// the page cache. It reports every write-back error of the file since the
// last check, wherever it happened.
[[nodiscard]] Error syncRange(int fd, const std::string& path, uint64_t offset, uint64_t length);

// Writes the data of fd and what is needed to read it back (its length)
// to the device: fsync, or fdatasync with dataOnly.
[[nodiscard]] Error syncFile(int fd, const std::string& path, bool dataOnly = false);

// syncFile for an output that may be any kind of file: a regular file or a
// block device is synced; a pipe, a terminal or another character device
// holds nothing to sync and is left as it is.
[[nodiscard]] Error syncOutput(int fd, const std::string& path);

// Closes an output. A close may be the first to learn that a write failed
// (on a network file system): its failure is the output's.
[[nodiscard]] Error closeOutput(int fd, const std::string& path);

}  // namespace merkfix
