// Fuzz target of refill: a small (nodes16, leaves16, kvs) triple and a choice
// of output paths cut from the input (fuzz_input.h). The run must end with
// outputs or a fatal error, and must leave the three inputs as they were.
#include <cstddef>
#include <cstdint>
#include <string>

#include "die.h"
#include "fuzz_input.h"
#include "modes.h"
#include "scratch.h"

using namespace merkfix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  fuzz::scratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz::scratchDir();
  fuzz::clearScratch();
  const fuzz::RefillInput in = fuzz::decodeRefill(fuzz::Input(data, size));
  if (!fuzz::setUpRefill(dir, in)) std::abort();
  try {
    refill(dir + "/nodes16", dir + "/leaves16", dir + "/kvs", dir + "/" + in.outNodes,
           dir + "/" + in.outLeaves);
  } catch (const FatalError&) {
  }
  fuzz::requireUnchanged(dir + "/nodes16", in.nodes);
  fuzz::requireUnchanged(dir + "/leaves16", in.leaves);
  fuzz::requireUnchanged(dir + "/kvs", in.kvs);
  return 0;
}
