// Standard descriptors and signal dispositions at start.
#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/die.h"
#include "base/temporaries.h"
#include "io/map_faults.h"

namespace merkfix {

void prepareProcess() {
  // In ascending order, so that each open takes the lowest free number: the
  // one being mended.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) die(sysError("open", "/dev/null", errno));
  }

  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_IGN);
  catchMapFaults();
  catchInterrupts();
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
