// Temporary files beside the outputs, and their renaming over them.
#include "io/outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/ending_signals.h"
#include "base/temporaries.h"
#include "base/workers.h"
#include "io/fault_seam.h"
#include "io/page_plan.h"

namespace merkfix {

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links at path (not those of its directories) to the
// file that they end at, which may not exist yet: the rename must replace
// that file and keep the links.
Error followLinks(const std::string& path, std::string* final) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // The system's own limit on a chain of links.
    if (hops == 40) return sysError("open", path, ELOOP);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
    if (n < 0) return sysError("readlink", path, errno);
    if (static_cast<size_t>(n) == sizeof target) return sysError("readlink", path, ENAMETOOLONG);
    const std::string t(target, static_cast<size_t>(n));
    p = t.front() == '/' ? t : dirOf(p) + "/" + t;
  }
  *final = p;
  return {};
}

// Six characters of a temporary file's name: the names need to differ only
// between runs in one directory at once; O_EXCL settles any clash.
std::string suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 32) ^
               (counter.fetch_add(1) * 0x9e3779b97f4a7c15u);
  // One round of splitmix64's finaliser spreads the bits over the name.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(6, 'x');
  for (char& c : s) {
    c = kChars[x % (sizeof kChars - 1)];
    x /= sizeof kChars - 1;
  }
  return s;
}

// What prepareOutputs learns of an output before it makes anything.
struct Target {
  std::string final, dir;
  FileId dirId;
  std::string name;
  std::optional<struct stat> existing;  // the file the rename will replace
};

Error look(const std::string& path, Target* t) {
  if (Error err = followLinks(path, &t->final); !err.empty()) return err;
  t->dir = dirOf(t->final);
  t->name = baseOf(t->final);
  if (t->name.empty()) return sysError("open", path, EISDIR);
  struct stat st;
  if (::stat(t->dir.c_str(), &st) != 0) return sysError("open", path, errno);
  if (!S_ISDIR(st.st_mode)) return sysError("open", path, ENOTDIR);
  t->dirId = FileId{st.st_dev, st.st_ino};
  if (::lstat(t->final.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return sysError("open", path, EISDIR);
    t->existing = st;
  } else if (errno != ENOENT) {
    return sysError("open", path, errno);
  }
  return {};
}

// Creates the temporary file of out beside t.final, noted in the registry
// of temporaries before it exists.
Error createTemporary(const Target& t, mode_t mode, Output* out) {
  // The name keeps its start, so that a person can tell whose it is, and
  // stays within the system's limit on a name.
  const std::string name = t.name.substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    out->temp = t.dir + "/." + name + ".merkfix-" + suffix();
    out->place = noteTemporary(out->temp);
    if (out->place < 0) return sysError("create temporary in", t.dir, ENAMETOOLONG);
    // A new file's mode is the final one at once; a replaced file's is set
    // below, from a start that no one else may read.
    out->file.fd = Fd(
        ::open(out->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, t.existing ? 0600 : mode));
    if (out->file.fd.get() >= 0) break;
    const int err = errno;
    forgetTemporary(out->place);
    out->place = -1;
    out->temp.clear();
    if (err != EEXIST) return sysError("create temporary in", t.dir, err);
  }
  if (out->file.fd.get() < 0) return sysError("create temporary in", t.dir, EEXIST);
  const int fd = out->file.fd.get();
  if (t.existing) {
    // The owner only where the system permits it (root, or a group of the
    // user's own); before the mode, which a change of owner may clear.
    if (t.existing->st_uid != ::geteuid() || t.existing->st_gid != ::getegid()) {
      (void)::fchown(fd, t.existing->st_uid, t.existing->st_gid);
    }
    if (::fchmod(fd, t.existing->st_mode & 07777) != 0) return sysError("chmod", out->path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", out->path, errno);
  out->file.id = FileId{st.st_dev, st.st_ino};
  return {};
}

}  // namespace

Output::Output(Output&& other) noexcept
    : path(std::move(other.path)),
      final(std::move(other.final)),
      dir(std::move(other.dir)),
      temp(std::move(other.temp)),
      file(std::move(other.file)),
      place(other.place) {
  other.place = -1;
}

Output::~Output() {
  if (place < 0) return;
  ::unlink(temp.c_str());
  forgetTemporary(place);
}

Error prepareOutputs(std::span<const std::string> paths, mode_t mode,
                     std::span<const NamedFile> inputs, OutputOptions options,
                     std::vector<Output>* outs) {
  // Every refusal comes before anything is made.
  if (Error err = refuseAliases(inputs, paths); !err.empty()) return err;
  std::vector<Target> targets(paths.size());
  std::vector<NamedFile> taken(inputs.begin(), inputs.end());
  for (size_t i = 0; i < paths.size(); ++i) {
    Target& t = targets[i];
    if (Error err = look(paths[i], &t); !err.empty()) return err;
    // Two paths of one file that does not exist yet: the same directory and
    // name once the links are followed.
    for (size_t j = 0; j < i; ++j) {
      if (targets[j].dirId == t.dirId && targets[j].name == t.name) {
        return bothOutputs(paths[i], paths[j]);
      }
    }
    if (t.existing) {
      const bool regular = S_ISREG(t.existing->st_mode);
      if (!regular && !options.streamsInPlace) {
        return format("%s: не обычный файл", paths[i].c_str());
      }
      taken.push_back({FileId{t.existing->st_dev, t.existing->st_ino}, paths[i]});
    }
  }
  if (options.resultsToStdout) {
    if (Error err = refuseStdout(taken); !err.empty()) return err;
  }

  outs->clear();
  outs->reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const Target& t = targets[i];
    Output& out = outs->emplace_back();
    out.path = paths[i];
    out.final = t.final;
    out.dir = t.dir;
    out.file.path = paths[i];
    if (t.existing && !S_ISREG(t.existing->st_mode)) {
      // A device or pipe: written as it is, nothing to rename.
      out.file.fd = Fd(::open(t.final.c_str(), O_WRONLY | O_CLOEXEC));
      if (out.file.fd.get() < 0) return sysError("open", paths[i], errno);
      continue;
    }
    if (Error err = createTemporary(t, mode, &out); !err.empty()) return err;
  }
  return {};
}

using pages::kRoomStretch;
using pages::kRoomThreadsPerOutput;

Error sizeOutputs(std::span<Output> outs, std::span<const uint64_t> sizes, OutputRoom room,
                  std::vector<Room>* rooms) {
  uint64_t total = 0;
  for (uint64_t size : sizes) total += size;
  struct Stretch {
    size_t out;
    uint64_t offset, length;
  };
  std::vector<Stretch> stretches;
  std::vector<Room> own;
  uint64_t largest = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (Error err = sizeAndMap(outs[i].file, sizes[i], false); !err.empty())
      return needingRoom(err, total);
    own.push_back(roomOf(outs[i].file, room.ready, total));
    largest = std::max(largest, sizes[i]);
  }
  if (rooms != nullptr) {
    *rooms = std::move(own);
    return {};
  }
  // The outputs' stretches in turn, so that the threads at work at any
  // moment are spread over the files.
  for (uint64_t at = 0; at < largest; at += kRoomStretch) {
    for (size_t i = 0; i < outs.size(); ++i) {
      if (at < sizes[i]) stretches.push_back(Stretch{i, at, std::min(kRoomStretch, sizes[i] - at)});
    }
  }
  std::vector<Error> errors(stretches.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto take = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t k = next.fetch_add(1);
      if (k >= stretches.size()) return;
      const Stretch& s = stretches[k];
      errors[k] = reserveRoom(own[s.out], s.offset, s.length);
      if (!errors[k].empty()) failed.store(true);
    }
  };
  {
    Workers others;
    const size_t threads = std::min({static_cast<size_t>(std::max(room.workers, 1)),
                                     kRoomThreadsPerOutput * outs.size(), stretches.size()});
    for (size_t t = 1; t < threads; ++t) others.start(take);
    take();
    others.join();
    if (Error err = others.failure("reserve"); !err.empty()) return err;
  }
  // The first output with a stretch that failed.
  for (size_t i = 0; i < outs.size(); ++i) {
    for (size_t k = 0; k < stretches.size(); ++k) {
      if (stretches[k].out == i && !errors[k].empty()) return errors[k];
    }
  }
  return {};
}

namespace {

// The calls of the replacement, through the fault seam, each made again when
// a signal cut it short (signals are held back over them, but a network file
// system may still say EINTR).
template <typename Call>
int again(SeamCall kind, Call call) {
  for (;;) {
    const int r = seamFails(kind) ? -1 : call();
    if (r == 0 || errno != EINTR) return r;
  }
}

int renameFile(const std::string& from, const std::string& to) {
  return again(SeamCall::kRename, [&] { return ::rename(from.c_str(), to.c_str()); });
}

int linkFile(const std::string& from, const std::string& to) {
  return again(SeamCall::kLink, [&] { return ::link(from.c_str(), to.c_str()); });
}

int unlinkFile(const std::string& path) {
  return again(SeamCall::kUnlink, [&] { return ::unlink(path.c_str()); });
}

// How an output renamed over its final path can be given its old file back.
struct WayBack {
  const Output* out;
  std::string old;     // the old file's hidden name beside it; empty: there was none
  bool aside = false;  // old is the old file's only name (renamed, not linked)
};

// Gives out's old file a hidden second name beside it (named as the
// temporary files are), so that it can be put back once out has been renamed
// over it. A hard link, so that the output path holds a file at every
// moment; where links are refused (a file system without them, a sticky
// directory that protects another user's file, a file with the most links it
// may have), the old file itself is renamed aside, and the path is empty
// until the new file takes it; or, with linkOnly, the old file keeps its one
// name (back->old empty) and the rename over it removes it. No old file:
// back->old stays empty.
Error keepOld(const Output& out, bool linkOnly, WayBack* back) {
  // In a sticky directory only its owner may remove another user's file, or
  // a second name of it, which the system may let this run make all the same
  // (without protected links): such a file is not linked to, and renaming
  // it aside is refused as the rename over it would be.
  struct stat file, dir;
  const uid_t self = ::geteuid();
  const bool othersInSticky = self != 0 && ::lstat(out.final.c_str(), &file) == 0 &&
                              ::stat(out.dir.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
                              file.st_uid != self && dir.st_uid != self;
  const std::string name = baseOf(out.final).substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string hidden = out.dir + "/." + name + ".merkfix-" + suffix();
    if (othersInSticky) {
      errno = EPERM;
    } else if (linkFile(out.final, hidden) == 0) {
      back->old = hidden;
      return {};
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT || linkOnly) return {};
    if (renameFile(out.final, hidden) == 0) {
      back->old = hidden;
      back->aside = true;
      return {};
    }
    if (errno == ENOENT) return {};
    return sysError("rename", out.path, errno);
  }
  return sysError("rename", out.path, EEXIST);
}

// Keeps the old file at path open until the process ends, so that removing
// its last name takes no time: a file's pages and blocks go when its last
// name and its last descriptor do, in the call that drops the last of them,
// which a signal waits for (a second or more for gigabytes); the process's
// end closes this one. Opened for no access: the run may not read the file.
// Where it cannot be opened, the removal frees the file itself.
void keepOpenUntilTheEnd(const std::string& path) {
  (void)::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the hidden name of an old file that is not needed any more, and
// says in the failure's message if it cannot.
void dropOld(const std::string& old, std::string* failures) {
  if (old.empty() || unlinkFile(old) == 0 || errno == ENOENT) return;
  *failures += "; " + sysError("unlink", old, errno);
}

// Puts back the old file of each output renamed so far, the last renamed
// first, or removes the new file where there was none; what cannot be put
// back is added to failures, naming where the old file is kept.
void giveBack(const std::vector<WayBack>& back, std::string* failures) {
  for (auto w = back.rbegin(); w != back.rend(); ++w) {
    const Output& out = *w->out;
    if (w->old.empty()) {
      if (unlinkFile(out.final) != 0 && errno != ENOENT) {
        *failures += format("; %s: новый файл не удалён (%s)", out.path.c_str(),
                            sysError("unlink", out.final, errno).c_str());
      }
    } else if (renameFile(w->old, out.final) != 0) {
      *failures +=
          format("; %s: старый файл не возвращён (%s), он сохранён как %s", out.path.c_str(),
                 sysError("rename", w->old, errno).c_str(), w->old.c_str());
    }
  }
}

// The error of a replacement that stopped: the outputs renamed so far are
// given their old files back.
Error undone(const Error& err, const std::vector<WayBack>& back, const std::string& pending) {
  std::string failures;
  dropOld(pending, &failures);
  giveBack(back, &failures);
  if (failures.empty()) return err + " (файлы по путям выходов не тронуты)";
  return err + failures;
}

}  // namespace

Error replaceOutputs(std::span<Output> outs) {
  for (Output& out : outs) {
    if (seamFails(SeamCall::kWriteBack)) return sysError("write", out.path, errno);
    if (out.temp.empty()) {
      // A stream written in place has nothing to sync; its close may still
      // be the first to hear of a failed write.
      if (::close(out.file.fd.release()) != 0) return sysError("write", out.path, errno);
    } else if (Error err = unmap(out.file, true); !err.empty()) {
      return err;
    }
    seamStep("durable", out.path);
  }
  std::optional<HoldEndingSignals> hold;
  hold.emplace();
  // The outputs change together: until the last one is in place, each one
  // renamed before it can be given its old file back.
  size_t last = outs.size();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (!outs[i].temp.empty()) last = i;
  }
  std::vector<WayBack> back;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < outs.size(); ++i) {
    Output& out = outs[i];
    if (out.temp.empty()) continue;
    WayBack w{&out, {}};
    // The last output's old file too keeps a second name, by a link only (so
    // that its path holds a file at every moment): a rename over a file's
    // last name removes it, while the signals are held.
    if (Error err = keepOld(out, i == last, &w); !err.empty()) return undone(err, back, {});
    if (renameFile(out.temp, out.final) != 0) {
      const Error err = sysError("rename", out.path, errno);
      // An old file renamed aside goes back like those of the outputs
      // renamed before; a second name of it just goes.
      if (w.aside) back.push_back(w);
      return undone(err, back, w.aside ? std::string() : w.old);
    }
    forgetTemporary(out.place);
    out.place = -1;
    back.push_back(w);
    seamStep("rename", out.path);
    bool seen = false;
    for (const std::string& d : dirs) seen = seen || d == out.dir;
    if (!seen) dirs.push_back(out.dir);
  }
  // Every output is in place: the old files go. Removing a large file can
  // take longer than a signal should wait, so each is kept open to the end
  // of the process, and the signals are heard again first, the old files
  // noted as temporaries for a signal's teardown to remove; an old file the
  // registry has no place for goes while they are still held.
  std::vector<int> places;
  for (WayBack& w : back) {
    if (w.old.empty()) continue;
    keepOpenUntilTheEnd(w.old);
    const int place = noteTemporary(w.old);
    if (place >= 0) {
      places.push_back(place);
      continue;
    }
    std::string failures;
    dropOld(w.old, &failures);
    if (!failures.empty()) return failures.substr(2);
    w.old.clear();
  }
  hold.reset();
  std::string failures;
  for (const WayBack& w : back) dropOld(w.old, &failures);
  for (const int place : places) forgetTemporary(place);
  if (!failures.empty()) return failures.substr(2);
  // The renames are on the device once their directories are.
  for (const std::string& d : dirs) {
    Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return sysError("write", d, errno);
    // A file system that cannot sync a directory says EINVAL: nothing to do.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return sysError("write", d, errno);
    if (::close(fd.release()) != 0) return sysError("write", d, errno);
    seamStep("directory", d);
  }
  return {};
}

}  // namespace merkfix
