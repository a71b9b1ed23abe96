// The formatting of error messages.
#include "base/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace merkfix {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Measuring consumes args, so the writing pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The limit counts the terminating null, which lands on the string's own: for "abc", n is 3 and
  // the limit 4.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

Error sysError(std::string_view operation, std::string_view path, int errnum) {
  return std::string(operation) + " " + std::string(path) + ": " + std::strerror(errnum);
}

}  // namespace merkfix
