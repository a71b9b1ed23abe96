// Fuzz target of the command line: arbitrary words after the program name
// (mostly strip with its operands) over a file "f" of arbitrary length
// (fuzz_input.h), run in the scratch directory. The file must survive.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli.h"
#include "base/die.h"
#include "fuzz_input.h"
#include "scratch.h"

using namespace merkfix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  // Every path the words name is relative to the scratch directory (the
  // decoding keeps them inside it). libFuzzer's artifacts need an absolute
  // -artifact_prefix, as the Makefile gives.
  if (::chdir(fuzz::scratchDir().c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clearScratch();
  const fuzz::CliInput in = fuzz::decodeCli(fuzz::Input(data, size));
  if (!fuzz::setUpCli(".", in)) std::abort();
  std::vector<std::string> words = in.words;
  std::vector<char*> argv;
  static char program[] = "merkfix";
  argv.push_back(program);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int status = 1;
  try {
    status = runCommandLine(static_cast<int>(words.size()) + 1, argv.data());
  } catch (const FatalError&) {
  }
  // Status 2 is for command-line misuse and, in the modes that answer a
  // question, for any failure: never for anything else.
  const bool misuse = fuzz::cliMisuse(in.words);
  if (misuse && status != 2) std::abort();
  if (!misuse && status == 2 && !fuzz::cliTwoNotOnlyMisuse(in.words)) std::abort();
  fuzz::requireUnchanged("f", in.file);
  return 0;
}
