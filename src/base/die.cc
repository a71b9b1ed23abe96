// die: the ERROR line and the end of the run.
#include "base/die.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/teardown.h"

namespace merkfix {

namespace {
int failureStatus = 1;
}  // namespace

void setFailureStatus(int status) { failureStatus = status; }

void die(const Error& err) {
  if (!err.empty()) fatal(err);
}

void fatal(const Error& err) {
  // Nothing at an output path changes unless the run succeeds.
  tearDown(false);
  std::fflush(stdout);
  std::string line = "ERROR: " + err + "\n";
  // One write, so the line is not interleaved; its result is ignored on purpose.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
#ifdef MERKFIX_FUZZING
  throw FatalError(err);
#else
  ::_exit(failureStatus);
#endif
}

}  // namespace merkfix
