// Error values, their formatting, and the messages of platform failures:
// what every layer returns; only a mode turns one into the end of the run
// (die.h).
#pragma once

#include <string>
#include <string_view>

namespace merkfix {

// Empty for success; otherwise the message that die prints.
using Error = std::string;

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "<operation> <path>: <system text for errnum>", e.g. "open x: No such file
// or directory". The one place that turns a platform failure into a message.
[[nodiscard]] Error sysError(std::string_view operation, std::string_view path, int errnum);

}  // namespace merkfix
