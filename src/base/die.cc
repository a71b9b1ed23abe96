// die and the formatting of error messages.
#include "base/die.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

Error sysError(std::string_view operation, std::string_view path, int errnum) {
  return std::string(operation) + " " + std::string(path) + ": " + std::strerror(errnum);
}

}  // namespace merkfix
