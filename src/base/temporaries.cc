// The registry of temporary files and the handler of interrupting signals.
#include "base/temporaries.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/progress.h"

namespace merkfix {

namespace {

// A run writes at most two outputs at once; the rest is room to spare.
constexpr int kPlaces = 8;

// Filled by the main thread only; a handler may read it at any moment on any
// thread, so a place's path is written before the place is marked in use.
struct Place {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
Place places[kPlaces];

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
pthread_t mainThread;

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

void writeAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Only async-signal-safe calls from here on.
void onInterrupt(int signal) {
  if (!pthread_equal(pthread_self(), mainThread)) {
    // The main thread does the work: it may be holding the signal back
    // while it renames the outputs.
    ::pthread_kill(mainThread, signal);
    return;
  }
  // From now on any of the signals ends the process at once.
  struct sigaction byDefault;
  std::memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s : kInterrupts) ::sigaction(s, &byDefault, nullptr);
  removeTemporaries();
  eraseProgressLineInHandler();
  static constexpr char kPrefix[] = "ERROR: прервано сигналом ";
  writeAll(kPrefix, sizeof kPrefix - 1);
  const char* name = signalName(signal);
  writeAll(name, std::strlen(name));
  writeAll("\n", 1);
  // Not held back (SA_NODEFER), so the default action comes at once.
  ::raise(signal);
}

}  // namespace

int noteTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kPlaces; ++i) {
    Place& p = places[i];
    if (p.used.load(std::memory_order_relaxed)) continue;
    std::memcpy(p.path, path.c_str(), path.size() + 1);
    p.used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void forgetTemporary(int place) {
  if (place >= 0 && place < kPlaces) places[place].used.store(false, std::memory_order_release);
}

void removeTemporaries() {
  for (Place& p : places) {
    if (p.used.exchange(false, std::memory_order_acq_rel)) ::unlink(p.path);
  }
}

void catchInterrupts() {
  mainThread = ::pthread_self();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  // Nothing held back while the handler runs: a second signal finds the
  // default action and ends the process at once.
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int s : kInterrupts) {
    struct sigaction old;
    // A signal the process inherited as ignored (nohup, a background job)
    // stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

HoldInterrupts::HoldInterrupts() {
  sigset_t hold;
  sigemptyset(&hold);
  for (int s : kInterrupts) sigaddset(&hold, s);
  ::pthread_sigmask(SIG_BLOCK, &hold, &previous_);
}

HoldInterrupts::~HoldInterrupts() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace merkfix
