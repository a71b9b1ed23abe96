// The signals that end a run from outside: each is answered by the run's
// teardown (teardown.h), a line that names it, and the end of the process by
// that same signal.
#pragma once

#include <signal.h>

namespace merkfix {

// Installs the handler of every signal whose default action ends the process
// and that only another process (or a limit the run reached) sends: SIGHUP,
// SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGPWR, SIGIO, SIGSTKFLT, SIGXCPU and the real-time signals. Each is taken
// only where the process found it at its default action: one inherited as
// ignored (nohup, a background job) stays ignored, and one that a runtime
// loaded before main already catches stays its. On such a signal
// "ERROR: прервано сигналом <NAME>" goes to standard error at once
// (SIGRTMIN+<n> for a real-time signal), the teardown runs (removing large
// temporary files may take a while), and the process ends by the same
// signal with its default action, so that its parent sees it (status 128 + n
// in a shell; a core dump for SIGQUIT and SIGXCPU where those are kept).
// SIGPIPE is taken too, whatever the parent left it at: the teardown runs and
// the process ends by it without a word, as a filter does whose reader went.
// A second signal while this goes on ends the process at once. The handler
// does its work on the thread that called this, so that the main thread's own
// steps are never interleaved with it: the threads the program starts are
// born holding these signals back (workers.h, progress.cc), and one that
// still reaches another thread is passed on to it.
// The signals that a fault raises (SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS) keep their default action: the process is then not in a state to
// be trusted with more than its end. SIGBUS is the mappings' (map_faults.h);
// SIGXFSZ is ignored (process.h).
// Requires: called on the main thread, before any other thread starts.
void catchEndingSignals();

// Holds the signals above back on the calling thread for its lifetime, so
// that a run's last steps (renaming several outputs) are not cut in half: a
// signal that arrives meanwhile is acted on afterwards.
class HoldEndingSignals {
 public:
  HoldEndingSignals();
  ~HoldEndingSignals();
  HoldEndingSignals(const HoldEndingSignals&) = delete;
  HoldEndingSignals& operator=(const HoldEndingSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace merkfix
