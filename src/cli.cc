// Command dispatch: the mode word, operand counts and conversion, and the
// call of exactly one mode.
#include "cli.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "die.h"
#include "modes.h"
#include "operands.h"

namespace merkfix {

namespace {

int usage() {
  std::fputs(
      "usage: merkfix strip <src48> <dst16|-> [fromRec count] | refill <nodes16> <leaves16> "
      "<kvs> <outNodes48> <outLeaves48> | roots <snapdir> | walver <segment>\n",
      stdout);
  return 2;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const int operands = argc - 2;
  if (mode == "strip") {
    if (operands < 2) return usage();
    int64_t first = -1;
    int64_t count = 0;
    // The range is taken only when it is exactly the last two of four operands.
    if (operands == 4) {
      Error firstErr = parseInt64(argv[4], &first);
      Error countErr = parseInt64(argv[5], &count);
      die(firstErr);
      die(countErr);
    }
    strip(argv[2], argv[3], first, count);
  } else if (mode == "refill") {
    if (operands < 5) return usage();
    refill(argv[2], argv[3], argv[4], argv[5], argv[6]);
  } else if (mode == "verify") {
    if (operands < 3) return usage();
    verify(argv[2], argv[3], argv[4]);
  } else if (mode == "roots") {
    if (operands < 1) return usage();
    roots(argv[2]);
  } else if (mode == "walver") {
    if (operands < 1) return usage();
    walver(argv[2]);
  } else {
    std::printf("unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}

}  // namespace merkfix
