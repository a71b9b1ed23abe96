// Fuzz target of diff: the six files of two trees cut from the input
// (fuzz_input.h). diff must end with its lines and summary or a fatal error,
// never read outside a file, and change none of the files.
#include <cstddef>
#include <cstdint>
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
  const fuzz::DiffInput in = fuzz::decodeDiff(fuzz::Input(data, size));
  if (!fuzz::setUpDiff(dir, in)) std::abort();
  std::string path[6];
  for (int f = 0; f < 6; ++f) path[f] = dir + "/" + fuzz::kDiffFiles[f];
  try {
    diff(path[0], path[1], path[2], path[3], path[4], path[5]);
  } catch (const FatalError&) {
  }
  // The first tree against itself as well: the same files on both sides.
  try {
    diff(path[0], path[1], path[2], path[0], path[1], path[2]);
  } catch (const FatalError&) {
  }
  for (int f = 0; f < 6; ++f) fuzz::requireUnchanged(path[f], in.files[f]);
  return 0;
}
