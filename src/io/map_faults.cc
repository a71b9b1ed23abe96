// The registry of mappings and the SIGBUS handler that reads it.
#include "io/map_faults.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/teardown.h"

namespace merkfix {

namespace {

// A run holds at most five mappings (refill's three inputs and two outputs).
constexpr int kPlaces = 16;
constexpr char kPrefix[] = "ERROR: ";
constexpr char kSuffix[] = ": файл изменился во время работы или недоступен\n";
constexpr char kUnknown[] = "ERROR: отображённый файл изменился во время работы или недоступен\n";

// The handler may run at any moment on any thread, so a place is claimed
// (taken) before it is filled, and published by storing its start last; the
// handler reads only the start, then the length and the line behind it.
// The line is formatted when the mapping is noted: the handler may not
// allocate or format.
struct Place {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  size_t length = 0;
  size_t lineLength = 0;
  char line[sizeof kPrefix + PATH_MAX + sizeof kSuffix];
};

Place places[kPlaces];
std::atomic<bool> reporting{false};

static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler reads it");

void writeLine(const char* line, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, line, length);
    if (n <= 0) return;
    line += n;
    length -= static_cast<size_t>(n);
  }
}

// Only async-signal-safe calls from here on.
void onBusError(int signal, siginfo_t* info, void*) {
  if (info->si_code <= 0) {
    // Sent by a process (kill, sigqueue), not raised by a fault: no address
    // to name, and the sender asked for the default action.
    tearDown(true);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  // Two threads may fault at once: one line only.
  if (reporting.exchange(true)) {
    for (;;) ::pause();
  }
  tearDown(true);
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const Place& p : places) {
    const uintptr_t start = p.start.load(std::memory_order_acquire);
    // Unsigned: an address below start wraps to a large difference.
    if (start != 0 && at - start < p.length) {
      writeLine(p.line, p.lineLength);
      ::_exit(1);
    }
  }
  writeLine(kUnknown, sizeof kUnknown - 1);
  ::_exit(1);
}

}  // namespace

void catchMapFaults() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

void noteMapping(const void* start, size_t length, const std::string& path) {
  const size_t lineLength = sizeof kPrefix - 1 + path.size() + sizeof kSuffix - 1;
  if (lineLength > sizeof Place::line) return;  // a path longer than the system takes
  for (Place& p : places) {
    bool expected = false;
    if (!p.taken.compare_exchange_strong(expected, true)) continue;
    char* out = p.line;
    out = std::copy_n(kPrefix, sizeof kPrefix - 1, out);
    out = std::copy_n(path.data(), path.size(), out);
    std::copy_n(kSuffix, sizeof kSuffix - 1, out);
    p.lineLength = lineLength;
    p.length = length;
    p.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    return;
  }
}

void forgetMapping(const void* start) {
  for (Place& p : places) {
    if (p.taken.load() && p.start.load() == reinterpret_cast<uintptr_t>(start)) {
      p.start.store(0);
      p.taken.store(false);
      return;
    }
  }
}

void adviseMappingsForTheEnd() {
  // A mapping being forgotten meanwhile on another thread may be gone by the
  // call: the advice then fails, or lands on pages that will not be read.
  for (const Place& p : places) {
    const uintptr_t start = p.start.load(std::memory_order_acquire);
    if (start != 0) (void)::madvise(reinterpret_cast<void*>(start), p.length, MADV_RANDOM);
  }
}

}  // namespace merkfix
