// The program's one failure path: error values, their formatting, and die.
#pragma once

#include <string>
#include <string_view>

namespace merkfix {

// Empty for success; otherwise the message that die prints.
using Error = std::string;

// Returns at once when err is empty. Otherwise flushes standard output (so
// that no line already printed is lost), writes "ERROR: <err>\n" to standard
// error and ends the process with status 1 at once, without any clean-up.
// Requires: called on the main thread only; workers record their failures.
void die(const Error& err);

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "<operation> <path>: <system text for errnum>", e.g. "open x: No such file
// or directory". The one place that turns a platform failure into a message.
Error sysError(std::string_view operation, std::string_view path, int errnum);

// The system text for errnum alone (used where no path is at hand).
Error sysError(int errnum);

}  // namespace merkfix
