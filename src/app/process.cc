// Standard descriptors and signal dispositions at start.
#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/die.h"
#include "base/ending_signals.h"
#include "base/progress.h"
#include "base/teardown.h"
#include "base/temporaries.h"
#include "io/map_faults.h"

namespace merkfix {

namespace {

// What a run that ends early leaves: its temporary files, its progress line;
// and its mappings are advised for the process's end, which unmaps them.
void tearDownRun(bool inHandler) {
  removeTemporaries();
  adviseMappingsForTheEnd();
  if (inHandler) {
    eraseProgressLineInHandler();
  } else {
    eraseProgressLine();
  }
}

}  // namespace

void prepareProcess() {
  // In ascending order, so that each open takes the lowest free number: the
  // one being mended.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) die(sysError("open", "/dev/null", errno));
  }

  ::signal(SIGXFSZ, SIG_IGN);
  setTeardown(tearDownRun);
  catchMapFaults();
  catchEndingSignals();
  // A blocked signal is inherited too: a fault would then bypass the handler
  // and end the process with the bare signal, and a closed pipe would not
  // end it.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGBUS);
  sigaddset(&unblock, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace merkfix
