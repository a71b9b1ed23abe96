// The fuzz targets' common ground: a per-process directory on a memory file
// system for the files of each run, and quiet standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace merkfix::fuzz {

// A fresh directory under /dev/shm (falling back to the temporary directory),
// emptied before every run and removed when the process exits normally.
inline const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the directory runs after
  // the destructors of statics made before it was registered.
  static const std::string& dir = *new std::string([] {
    std::string base = std::filesystem::is_directory("/dev/shm")
                           ? std::string("/dev/shm")
                           : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/merkfix-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return pattern;
  }());
  return dir;
}

// Removes everything inside the scratch directory.
inline void clearScratch() {
  for (const auto& entry : std::filesystem::directory_iterator(scratchDir())) {
    std::filesystem::remove_all(entry.path());
  }
}

// The modes print their results; nobody reads them here, and a terminal or a
// log would only slow the run. Standard error stays: libFuzzer and the
// sanitizers report there.
inline void quietStdout() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

// Reads a whole file, or returns false.
inline bool slurp(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Stops the run as a finding when an input file was changed or removed.
inline void requireUnchanged(const std::string& path, const std::string& expected) {
  std::string now;
  if (!slurp(path, &now) || now != expected) {
    std::fprintf(stderr, "input changed by the run: %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace merkfix::fuzz
