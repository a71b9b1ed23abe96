// What a run must remove if it ends before it succeeds: the registry of the
// temporary files it is writing, read by die and by the signal handlers, and
// the handling of the signals that interrupt a run (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <signal.h>

#include <string>

namespace merkfix {

// Notes path as a temporary file of this run, to be removed by
// removeTemporaries unless forgotten first. Returns the place it took, for
// forgetTemporary, or -1 when the path is longer than the registry holds or
// every place is taken (the caller then refuses to make the file).
// Requires: the main thread; called before the file is created, so that no
// moment passes with the file made and not noted.
int noteTemporary(const std::string& path);

// Forgets the place that noteTemporary returned (nothing for -1): the file
// has been renamed to its final path or removed.
void forgetTemporary(int place);

// Removes every noted file, once. Async-signal-safe: die calls it, and so do
// the handlers of bus errors and of interrupting signals.
void removeTemporaries();

// Installs the handler of SIGINT, SIGTERM and SIGHUP (each one the process
// did not inherit as ignored): the temporary files are removed, the progress
// line is erased, "ERROR: прервано сигналом <NAME>" goes to standard error,
// and the process ends by the same signal with its default action, so that
// its parent sees the status 128 + n. A second signal while this goes on
// ends the process at once. The handler does its work on the thread that
// called this (a signal that reaches another thread is passed on to it), so
// that the main thread's own steps are never interleaved with it.
// Requires: called on the main thread, before any other thread starts.
void catchInterrupts();

// Holds the interrupting signals back on the calling thread for its
// lifetime, so that a run's last steps (renaming several outputs) are not
// cut in half: a signal that arrives meanwhile is acted on afterwards.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace merkfix
