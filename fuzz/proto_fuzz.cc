// Fuzz target of the protobuf readers: arbitrary bytes as a snapshot's
// metadata file for roots and, the same bytes, as a log segment for walver.
#include <cstddef>
#include <cstdint>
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
  const std::string file = dir + "/" + fuzz::kProtoFile;
  if (!fuzz::writeBytes(file, std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
  try {
    roots(dir);
  } catch (const FatalError&) {
  }
  try {
    walver(file);
  } catch (const FatalError&) {
  }
  return 0;
}
