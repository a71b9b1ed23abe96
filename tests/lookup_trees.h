// Trees for the tests of get and prove: hand-made ones of chosen keys,
// versions, heights and shapes, generated ones of ascending keys, the plain
// reading of every leaf that the answers are held to, and setting a field
// of a record in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testutil.h"

namespace merkfix::test {

// A tree's full-record files, as the modes take them.
struct TreeFiles {
  std::string nodes, leaves, kvs;
};

// One leaf of a hand-made tree.
struct LeafSpec {
  std::string key;
  uint32_t version = 1;
  std::string value = "v";
};

// How a hand-made tree splits n leaves: the left subtree's leaf count.
using Split = std::function<uint32_t(uint32_t n)>;
inline const Split kBalanced = [](uint32_t n) { return n - n / 2; };

// What a hand-made tree's branches store besides their layout.
struct BranchSpec {
  uint32_t version = 7;
  // The height stored for a branch of this true height (the true one when null).
  std::function<uint8_t(uint32_t height)> height;
};

inline void putU32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
inline void putU64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// Writes the stripped files of a tree over leaves (in the order given) in
// the shape split gives, and lets refill write its full-record files:
// <name>.n48, <name>.l48 and <name>.kvs in dir.
inline TreeFiles handTree(const TempDir& dir, const std::string& name,
                          const std::vector<LeafSpec>& leaves, Split split = kBalanced,
                          BranchSpec branches = {}) {
  std::string n16, l16, kv;
  for (const LeafSpec& s : leaves) {
    putU32(l16, s.version);
    putU32(l16, static_cast<uint32_t>(s.key.size()));
    putU64(l16, kv.size());
    putU32(kv, static_cast<uint32_t>(s.key.size()));
    kv += s.key;
    putU32(kv, static_cast<uint32_t>(s.value.size()));
    kv += s.value;
  }
  // Post-order: returns the subtree's true height.
  std::function<uint32_t(uint32_t, uint32_t, uint32_t)> build = [&](uint32_t first, uint32_t count,
                                                                    uint32_t pending) {
    if (count == 1) return 0u;
    const uint32_t left = split(count);
    const uint32_t hl = build(first, left, pending);
    const uint32_t hr = build(first + left, count - left, pending + 1);
    const uint32_t h = std::max(hl, hr) + 1;
    n16 += static_cast<char>(branches.height ? branches.height(h) : h);
    n16 += static_cast<char>(pending);
    n16 += std::string(2, '\0');
    putU32(n16, branches.version);
    putU32(n16, count);
    putU32(n16, first + left);
    return h;
  };
  if (!leaves.empty()) build(0, static_cast<uint32_t>(leaves.size()), 0);
  const TreeFiles t{dir.file(name + ".n48"), dir.file(name + ".l48"), dir.file(name + ".kvs")};
  writeFile(dir.file(name + ".n16"), n16);
  writeFile(dir.file(name + ".l16"), l16);
  writeFile(t.kvs, kv);
  const RunResult r = runTool(
      {"refill", dir.file(name + ".n16"), dir.file(name + ".l16"), t.kvs, t.nodes, t.leaves});
  EXPECT_EQ(r.status, 0) << r.err;
  return t;
}

// A generated tree of ascending keys with its full-record files.
inline TreeFiles generated(const TempDir& dir, const std::string& name,
                           std::vector<std::string> options) {
  const TreeFiles t{dir.file(name + ".n48"), dir.file(name + ".l48"), dir.file(name + ".kvs")};
  options.insert(options.end(), {"--ascending", "--full", t.nodes, t.leaves,
                                 dir.file(name + ".n16"), dir.file(name + ".l16"), t.kvs});
  genTree(options);
  return t;
}

// One leaf as the files hold it.
struct LeafHeld {
  uint32_t version;
  std::string value;
};

// Every leaf of a tree, read plainly: key -> version and value.
inline std::map<std::string, LeafHeld> everyLeaf(const TreeFiles& t) {
  const std::string l = readFile(t.leaves), kv = readFile(t.kvs);
  std::map<std::string, LeafHeld> out;
  for (size_t at = 0; at + 48 <= l.size(); at += 48) {
    const auto* p = reinterpret_cast<const uint8_t*>(l.data() + at);
    const uint32_t keyLength = readU32(p + 4);
    const uint64_t entry = readU64(p + 8);
    const uint32_t valueLength =
        readU32(reinterpret_cast<const uint8_t*>(kv.data() + entry + 4 + keyLength));
    out[kv.substr(entry + 4, keyLength)] =
        LeafHeld{readU32(p), kv.substr(entry + 8 + keyLength, valueLength)};
  }
  return out;
}

// The line get prints for key, from every leaf.
inline std::string referenceLine(const std::map<std::string, LeafHeld>& leaves,
                                 const std::string& key) {
  const auto it = leaves.find(key);
  if (it == leaves.end()) return hex(key) + " -\n";
  return hex(key) + " " + std::to_string(it->second.version) + " " + hex(it->second.value) + "\n";
}

// Overwrites bytes of a file at offset, in place.
inline void patch(const std::string& path, size_t offset, const std::string& bytes) {
  std::string s = readFile(path);
  s.replace(offset, bytes.size(), bytes);
  writeFile(path, s);
}
inline std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Sorted keys "k0000".."k<n-1>", each with value "v".
inline std::vector<LeafSpec> numberedLeaves(int n) {
  std::vector<LeafSpec> out;
  for (int i = 0; i < n; i++) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i);
    out.push_back(LeafSpec{k});
  }
  return out;
}

}  // namespace merkfix::test
