// The program's entry point: the process's edges are made safe, the command
// line runs in cli, and anything thrown on the way becomes an ERROR line.
#include <exception>

#include "app/cli.h"
#include "app/process.h"
#include "base/die.h"
#include "base/ending_signals.h"

// The signals that end a run are caught before the libraries' and this
// program's own initialisation, the first code the process runs after the
// loader: a Ctrl-C in those milliseconds is then answered as any other.
// prepareProcess's own call finds them caught. Not under a sanitizer, whose
// runtime takes the signal calls over in an initialisation of its own at
// this same moment.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MERKFIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MERKFIX_SANITIZED 1
#endif
#endif
#ifndef MERKFIX_SANITIZED
namespace {
void catchEarly(int, char**, char**) { merkfix::catchEndingSignals(); }
}  // namespace
__attribute__((section(".preinit_array"),
               used)) void (*const merkfixCatchEarly)(int, char**, char**) = catchEarly;
#endif

int main(int argc, char** argv) {
  try {
    merkfix::prepareProcess();
    return merkfix::runCommandLine(argc, argv);
#ifdef MERKFIX_FUZZING
  } catch (const merkfix::FatalError&) {
    return 1;  // die has already written the ERROR line
#endif
  } catch (const std::exception& e) {
    // Thread creation and allocation report failure by throwing; the tool
    // reports every failure as an ERROR line, never as an abort.
    merkfix::die(e.what());
  }
  return 1;
}
