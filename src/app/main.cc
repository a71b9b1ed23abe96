// The program's entry point: the process's edges are made safe, the command
// line runs in cli, and anything thrown on the way becomes an ERROR line.
#include <exception>

#include "app/cli.h"
#include "app/process.h"
#include "base/die.h"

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
