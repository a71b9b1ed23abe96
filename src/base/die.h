// The program's one failure path: die, which only the modes call; every
// layer below them returns its failures as values (error.h).
#pragma once

#include <stdexcept>

#include "base/error.h"

namespace merkfix {

// Returns at once when err is empty. Otherwise runs the run's teardown
// (teardown.h: its temporary files, its progress line), flushes standard
// output (so that no line already printed is lost), writes "ERROR: <err>\n"
// to standard error and ends the process with status 1 at once, without any
// other clean-up.
// In fuzzing builds (MERKFIX_FUZZING) it throws FatalError after writing the
// line instead of ending the process, so that one process can run a mode
// again and again; held mappings and descriptors release themselves as the
// failure unwinds.
// Requires: called on the main thread only; workers record their failures.
void die(const Error& err);

// The exit status that die and fatal end the process with from now on: 1
// unless a mode that answers a question with its status (0 yes, 1 no) sets
// 2, as cmp does, so that trouble is told apart from a "no".
// Requires: called on the main thread only, before any worker starts.
void setFailureStatus(int status);

// die for a failure that is certain: the same line and the same end, and the
// compiler knows that it never returns.
// Requires: err is not empty; called on the main thread only.
[[noreturn]] void fatal(const Error& err);

#ifdef MERKFIX_FUZZING
// What die throws in fuzzing builds; what() is the message without "ERROR: ".
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
#endif

}  // namespace merkfix
