// The handler of the signals that end a run.
#include "base/ending_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/progress.h"
#include "base/teardown.h"

namespace merkfix {

namespace {

struct Named {
  int signal;
  const char* name;
};

// SIGPIPE apart: see catchEndingSignals.
constexpr Named kEnding[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},   {SIGIO, "SIGIO"},     {SIGSTKFLT, "SIGSTKFLT"},
    {SIGXCPU, "SIGXCPU"},
};

// Written before the first handler is installed, read only by handlers.
sigset_t caught;
pthread_t mainThread;
int firstRealTime = 0;  // SIGRTMIN, which is a call

// Appends text to the line at *end, within limit.
char* put(char* end, const char* limit, const char* text) {
  while (*text != '\0' && end < limit) *end++ = *text++;
  return end;
}

// Only async-signal-safe calls from here on.
void sayEnded(int signal) {
  char line[96];
  const char* const limit = line + sizeof line;
  char* end = put(line, limit, "ERROR: прервано сигналом ");
  const char* name = nullptr;
  for (const Named& n : kEnding) {
    if (n.signal == signal) name = n.name;
  }
  if (name != nullptr) {
    end = put(end, limit, name);
  } else {
    // A real-time signal: its number above the first one.
    end = put(end, limit, "SIGRTMIN+");
    char digits[4];
    int count = 0;
    for (int k = signal - firstRealTime; count == 0 || k > 0; k /= 10)
      digits[count++] = '0' + k % 10;
    while (count > 0 && end < limit) *end++ = digits[--count];
  }
  end = put(end, limit, "\n");
  // One write, so the line is not interleaved; its result is ignored on purpose.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, static_cast<size_t>(end - line));
}

void onEndingSignal(int signal) {
  if (!pthread_equal(pthread_self(), mainThread)) {
    // The main thread does the work: it may be holding the signal back
    // while it renames the outputs. This thread goes on as it was.
    const int saved = errno;
    ::pthread_kill(mainThread, signal);
    errno = saved;
    return;
  }
  // From now on any of the signals ends the process at once.
  struct sigaction byDefault;
  std::memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&caught, s) == 1) ::sigaction(s, &byDefault, nullptr);
  }
  // The line first, as soon as the signal is heard (once a progress line on
  // a terminal is out of its way), then the clean-up, which may take a while
  // (large temporary files), then the end.
  eraseProgressLineInHandler();
  if (signal != SIGPIPE) sayEnded(signal);
  tearDown(true);
  // Not held back (SA_NODEFER), so the default action comes at once; where a
  // runtime holds signals back while a handler runs (a sanitizer's), it
  // comes as this handler returns.
  ::raise(signal);
}

}  // namespace

void catchEndingSignals() {
  // Called again (main's own call after the early one): nothing to do, the
  // dispositions found at the start are the ones kept.
  static bool installed = false;
  if (installed) return;
  installed = true;
  mainThread = ::pthread_self();
  firstRealTime = SIGRTMIN;
  sigemptyset(&caught);
  auto takeIfDefault = [](int s) {
    struct sigaction old;
    // Ignored by inheritance, or caught by a runtime that started first.
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    sigaddset(&caught, s);
  };
  for (const Named& n : kEnding) takeIfDefault(n.signal);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) takeIfDefault(s);
  sigaddset(&caught, SIGPIPE);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onEndingSignal;
  // Nothing held back while the handler runs: a second signal finds the
  // default action and ends the process at once.
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&caught, s) == 1) ::sigaction(s, &action, nullptr);
  }
}

HoldEndingSignals::HoldEndingSignals() { ::pthread_sigmask(SIG_BLOCK, &caught, &previous_); }

HoldEndingSignals::~HoldEndingSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace merkfix
