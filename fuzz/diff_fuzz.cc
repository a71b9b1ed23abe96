// Fuzz target of diff, get and prove: the six files of two trees cut from
// the input (fuzz_input.h). diff must end with its lines and summary or a
// fatal error, never read outside a file, and change none of the files; so
// must get and prove on the first tree, asked for the keys its leaves hold,
// keys between them and keys cut from the second tree's kvs file. On a
// well-formed first tree the lookup must give what every leaf read plainly
// gives. The comparison in chunks on several threads must give the lines,
// counts and fault of the same chunks on one thread on every input, and for
// two well-formed trees (every stored hash right, the keys ascending) the
// lines and counts of the comparison without chunks: where stored hashes
// are wrong, chunks may pair other subtrees and trust other hashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "base/die.h"
#include "fuzz_input.h"
#include "scratch.h"
#include "tree/lookup.h"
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
  DiffRun run(DiffTree{files[0].view, files[1].view, files[2].view},
              DiffTree{files[3].view, files[4].view, files[5].view}, options);
  DiffBatch lines;
  while (run.next(&lines)) {
    for (const DiffLine& line : lines.lines) {
      c.lines.push_back(static_cast<char>('0' + static_cast<int>(line.kind)));
      c.lines.append(reinterpret_cast<const char*>(line.key.data()), line.key.size());
      c.lines.push_back('\n');
    }
  }
  c.result = run.result();
  return c;
}

bool sameFault(const DiffFault& x, const DiffFault& y) {
  return x.kind == y.kind && x.tree == y.tree && x.record == y.record && x.previous == y.previous;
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

void requireSameOnAnyThreads(const std::string* path) {
  MappedInput files[6] = {mapInput(path[0]), mapInput(path[1]), mapInput(path[2]),
                          mapInput(path[3]), mapInput(path[4]), mapInput(path[5])};
  for (int t = 0; t < 2; ++t) {
    const size_t nodes = files[3 * t].view.size(), leaves = files[3 * t + 1].view.size();
    // Only trees whose counts DiffRun takes.
    if (nodes % 48 != 0 || leaves % 48 != 0 || (leaves > 0 && nodes + 48 != leaves) ||
        (leaves == 0 && nodes != 0)) {
      return;
    }
  }
  // A cut at every leaf, and chunks of a few leaves that go on leaf by leaf
  // after each leaf the descent visits without skipping any: on any input,
  // the lines and the fault of one thread, on two and three.
  const DiffOptions sharings[] = {
      {1, 0, 1, 256}, {1, 1, 1, 256}, {1, 2, 1, 256}, {1, 0, 3, 1}, {1, 1, 6, 1}};
  const bool wellFormedPair = wellFormed(files) && wellFormed(files + 3);
  const Compared whole = compare(files, DiffOptions{1, INT64_MAX, 1});
  for (const DiffOptions& options : sharings) {
    const Compared one = compare(files, options);
    for (const int workers : {2, 3}) {
      DiffOptions shared = options;
      shared.workers = workers;
      const Compared many = compare(files, shared);
      if (many.lines != one.lines || !sameFault(many.result.fault, one.result.fault) ||
          many.result.onlyFirst != one.result.onlyFirst ||
          many.result.onlySecond != one.result.onlySecond ||
          many.result.changed != one.result.changed) {
        std::abort();
      }
    }
    if (wellFormedPair &&
        (whole.result.fault.kind != DiffFault::Kind::kNone ||
         one.result.fault.kind != DiffFault::Kind::kNone || one.lines != whole.lines ||
         one.result.onlyFirst != whole.result.onlyFirst ||
         one.result.onlySecond != whole.result.onlySecond ||
         one.result.changed != whole.result.changed)) {
      std::abort();
    }
  }
  for (int f = 5; f >= 0; --f) release(files[f]);
}

// The keys to look up in the first tree: every leaf's key whose entry lies
// inside kvs, each with a byte 00 after it, the empty key, and the second
// kvs file's bytes cut at every 00 (a few of them).
std::vector<std::string> keysToLookUp(const fuzz::DiffInput& in) {
  std::vector<std::string> keys{""};
  const std::string& leaves = in.files[1];
  const Bytes kvs(reinterpret_cast<const uint8_t*>(in.files[2].data()), in.files[2].size());
  for (size_t at = 0; at + kFullSize <= leaves.size() && keys.size() < 64; at += kFullSize) {
    Entry e;
    const Leaf leaf = readLeaf(
        Bytes(reinterpret_cast<const uint8_t*>(leaves.data()) + at, kFullSize), 0, kFullSize);
    if (!readEntry(kvs, leaf, &e)) continue;
    const std::string key(e.key.begin(), e.key.end());
    keys.push_back(key);
    keys.push_back(key + '\0');
  }
  const std::string& other = in.files[5];
  for (size_t at = 0; at < other.size() && keys.size() < 72;) {
    const size_t end = std::min(other.find('\0', at), other.size());
    keys.push_back(other.substr(at, end - at));
    at = end + 1;
  }
  return keys;
}

// On a well-formed tree, the lookup agrees with every leaf read plainly:
// each key found or not, its value, and an absent key's neighbours adjacent
// leaves with keys either side of it.
void requireLookupAgrees(const std::string* path, const std::vector<std::string>& keys) {
  MappedInput files[3] = {mapInput(path[0]), mapInput(path[1]), mapInput(path[2])};
  const size_t nodes = files[0].view.size(), leaves = files[1].view.size();
  if (nodes % 48 != 0 || leaves % 48 != 0 || leaves == 0 || nodes + 48 != leaves ||
      !wellFormed(files)) {
    return;
  }
  std::map<std::string, std::string> every;
  const int64_t n = static_cast<int64_t>(leaves / kFullSize);
  for (int64_t i = 0; i < n; ++i) {
    Entry e;
    readEntry(files[2].view, readLeaf(files[1].view, i, kFullSize), &e);
    every[std::string(e.key.begin(), e.key.end())] = std::string(e.value.begin(), e.value.end());
  }
  std::vector<Bytes> views;
  for (const std::string& k : keys) {
    views.emplace_back(reinterpret_cast<const uint8_t*>(k.data()), k.size());
  }
  for (bool proofs : {false, true}) {
    const LookupResult r = lookupKeys({files[0].view, files[1].view, files[2].view}, views,
                                      LookupOptions{.workers = 1, .proofs = proofs});
    if (r.fault.kind != LookupFault::Kind::kNone || !r.failure.empty()) std::abort();
    for (size_t i = 0; i < keys.size(); ++i) {
      const KeyFound& k = r.keys[i];
      const auto it = every.find(keys[i]);
      if (k.present != (it != every.end())) std::abort();
      const std::vector<PathNode>& table = r.parts[static_cast<size_t>(k.part)].nodes;
      const auto keyAt = [&](int32_t node) {
        const Entry& e = table[static_cast<size_t>(node)].entry;
        return std::string(e.key.begin(), e.key.end());
      };
      if (k.present) {
        const Entry& e = table[static_cast<size_t>(k.leaf)].entry;
        if (std::string(e.value.begin(), e.value.end()) != it->second) std::abort();
        continue;
      }
      // The greatest leaf below the key, and for proofs the smallest above.
      const auto above = every.upper_bound(keys[i]);
      const bool none = above == every.begin();
      if ((k.leaf < 0) != none) std::abort();
      if (!none && keyAt(k.leaf) != std::prev(above)->first) std::abort();
      if (proofs) {
        if ((k.right < 0) != (above == every.end())) std::abort();
        if (k.right >= 0 && keyAt(k.right) != above->first) std::abort();
        if (k.leaf >= 0 && k.right >= 0 &&
            table[static_cast<size_t>(k.right)].index !=
                table[static_cast<size_t>(k.leaf)].index + 1) {
          std::abort();
        }
      }
    }
  }
  for (int f = 2; f >= 0; --f) release(files[f]);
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
    requireSameOnAnyThreads(path);
  } catch (const FatalError&) {
  }
  const std::vector<std::string> keys = keysToLookUp(in);
  std::vector<std::vector<uint8_t>> owned;
  for (const std::string& k : keys) owned.emplace_back(k.begin(), k.end());
  const std::vector<Bytes> views(owned.begin(), owned.end());
  try {
    get(path[0], path[1], path[2], views);
  } catch (const FatalError&) {
  }
  for (bool json : {false, true}) {
    try {
      prove(path[0], path[1], path[2], dir + "/proof", views, json);
    } catch (const FatalError&) {
    }
  }
  try {
    requireLookupAgrees(path, keys);
  } catch (const FatalError&) {
  }
  for (int f = 0; f < 6; ++f) fuzz::requireUnchanged(path[f], in.files[f]);
  return 0;
}
