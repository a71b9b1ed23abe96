// Fuzz target of refill and verify: a small (nodes16, leaves16, kvs) triple
// and a choice of output paths cut from the input (fuzz_input.h). refill must
// end with outputs or a fatal error, and so must verify on the same bytes
// taken for full-record files; neither may change a file. Whatever refill
// writes, verify must then pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/modes.h"
#include "base/die.h"
#include "fuzz_input.h"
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
  const std::string outNodes = dir + "/" + in.outNodes, outLeaves = dir + "/" + in.outLeaves;
  bool refilled = false;
  try {
    refill(dir + "/nodes16", dir + "/leaves16", dir + "/kvs", outNodes, outLeaves);
    refilled = true;
  } catch (const FatalError&) {
  }
  fuzz::requireUnchanged(dir + "/nodes16", in.nodes);
  fuzz::requireUnchanged(dir + "/leaves16", in.leaves);
  fuzz::requireUnchanged(dir + "/kvs", in.kvs);

  // The same bytes taken for full records: arbitrary layouts and hashes.
  try {
    verify(dir + "/nodes16", dir + "/leaves16", dir + "/kvs");
  } catch (const FatalError&) {
  }
  fuzz::requireUnchanged(dir + "/nodes16", in.nodes);
  fuzz::requireUnchanged(dir + "/leaves16", in.leaves);
  fuzz::requireUnchanged(dir + "/kvs", in.kvs);

  if (refilled) {
    std::string nodes48, leaves48;
    if (!fuzz::slurp(outNodes, &nodes48) || !fuzz::slurp(outLeaves, &leaves48)) std::abort();
    try {
      verify(outNodes, outLeaves, dir + "/kvs");
    } catch (const FatalError& e) {
      std::fprintf(stderr, "refill's outputs fail verify: %s\n", e.what());
      std::abort();
    }
    fuzz::requireUnchanged(outNodes, nodes48);
    fuzz::requireUnchanged(outLeaves, leaves48);
  }
  return 0;
}
