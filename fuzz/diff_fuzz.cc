// Fuzz target of diff: the six files of two trees cut from the input
// (fuzz_input.h). diff must end with its lines and summary or a fatal error,
// never read outside a file, and change none of the files. The comparison
// shared out among threads, in chunks merged by descent or leaf by leaf,
// must give the lines and counts of the one-thread comparison for two
// well-formed trees (every stored hash right, the keys ascending): where
// stored hashes are wrong the two may pair other subtrees and trust other
// hashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/mapping.h"
#include "app/modes.h"
#include "base/die.h"
#include "fuzz_input.h"
#include "scratch.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"
#include "tree/tree_diff.h"

using namespace merkfix;

namespace {

// The lines and result of one comparison of the two trees' mapped files.
struct Compared {
  std::string lines;
  DiffResult result;
};

Compared compare(const MappedInput* files, const DiffOptions& options) {
  Compared c;
  const DiffSink sink{[](DiffKind kind, Bytes key, std::string* text) {
                        text->push_back(static_cast<char>('0' + static_cast<int>(kind)));
                        text->append(reinterpret_cast<const char*>(key.data()), key.size());
                        text->push_back('\n');
                      },
                      [&](std::string_view text) { c.lines += text; }, nullptr};
  c.result = diffTrees(DiffTree{files[0].view, files[1].view, files[2].view},
                       DiffTree{files[3].view, files[4].view, files[5].view}, sink, options);
  return c;
}

// Every stored hash right and every key greater than the one before it.
bool wellFormed(const MappedInput* files) {
  const StoredHashCheck c =
      checkStoredHashes(CheckedTree{files[0].view, files[1].view, files[2].view}, 1);
  if (!c.failure.empty() || c.layout.branch >= 0 || c.entryPastEnd >= 0 || c.leaves.count > 0 ||
      c.branches.count > 0) {
    return false;
  }
  Bytes previous;
  for (int64_t i = 0; i < static_cast<int64_t>(files[1].view.size() / kFullSize); ++i) {
    Entry e;
    if (!readEntry(files[2].view, readLeaf(files[1].view, i, kFullSize), &e)) return false;
    if (i > 0 && !std::lexicographical_compare(previous.begin(), previous.end(), e.key.begin(),
                                               e.key.end())) {
      return false;
    }
    previous = e.key;
  }
  return true;
}

void requireSameAsOneThread(const std::string* path) {
  MappedInput files[6] = {mapInput(path[0]), mapInput(path[1]), mapInput(path[2]),
                          mapInput(path[3]), mapInput(path[4]), mapInput(path[5])};
  for (int t = 0; t < 2; ++t) {
    const size_t nodes = files[3 * t].view.size(), leaves = files[3 * t + 1].view.size();
    // Only trees whose counts diffTrees takes.
    if (nodes % 48 != 0 || leaves % 48 != 0 || (leaves > 0 && nodes + 48 != leaves) ||
        (leaves == 0 && nodes != 0)) {
      return;
    }
  }
  if (!wellFormed(files) || !wellFormed(files + 3)) return;
  const Compared one = compare(files, DiffOptions{1, INT64_MAX, 1});
  // A cut at every leaf, and chunks of a few leaves that go on leaf by leaf
  // after each leaf the descent visits without skipping any.
  const DiffOptions sharings[] = {
      {1, 0, 1, 256}, {2, 1, 1, 256}, {3, 2, 1, 256}, {2, 0, 3, 1}, {3, 1, 6, 1}};
  for (const DiffOptions& options : sharings) {
    const Compared shared = compare(files, options);
    if (one.result.fault.kind != DiffFault::Kind::kNone ||
        shared.result.fault.kind != DiffFault::Kind::kNone || shared.lines != one.lines ||
        shared.result.onlyFirst != one.result.onlyFirst ||
        shared.result.onlySecond != one.result.onlySecond ||
        shared.result.changed != one.result.changed) {
      std::abort();
    }
  }
  for (int f = 5; f >= 0; --f) release(files[f]);
}

}  // namespace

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
  try {
    requireSameAsOneThread(path);
  } catch (const FatalError&) {
  }
  for (int f = 0; f < 6; ++f) fuzz::requireUnchanged(path[f], in.files[f]);
  return 0;
}
