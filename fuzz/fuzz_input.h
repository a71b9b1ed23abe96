// How one fuzz input becomes the files and operands of a run. The fuzz
// targets and the replay of the committed corpora in the tests decode inputs
// with these same functions, so a committed input means the same run in both.
//
// proto: the whole input is the metadata file <dir>/__metadata; roots runs
//   on <dir> and walver on <dir>/__metadata.
//
// refill (and verify, which reads the same three files as full-record files,
// then refill's outputs): a header of 5 bytes, then the three input files:
//   bytes 0-1  nodes16 length n (16-bit little-endian)
//   bytes 2-3  leaves16 length l (16-bit little-endian)
//   byte  4    the output paths (see refillOutputs)
//   then n bytes of nodes16, l bytes of leaves16, and the rest is kvs.
//   Header bytes the input lacks read as 0; n and l are cut to what remains.
//
// diff: a header of 10 bytes, then the six files of two trees:
//   bytes 0-9  the lengths of nodes48, leaves48 and kvs of the first tree
//              and of nodes48 and leaves48 of the second (16-bit
//              little-endian each)
//   then those five files in that order; the rest is the second tree's kvs.
//   Header bytes the input lacks read as 0; lengths are cut to what remains.
//
// cli: the input up to its first byte 0xFF is the command line, the rest is
//   the content of the file "f". The command line is split at every byte 0
//   into the words after the program name (no word when it is empty, at most
//   kMaxCliWords). Each word is kept inside the run's directory: a leading
//   '/' becomes '_' and every ".." becomes "._". The directory also holds "d",
//   an empty directory, and "l", a symbolic link to "f"; the command runs with
//   the directory as its working directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merkfix::fuzz {

using Input = std::span<const uint8_t>;

inline constexpr char kProtoFile[] = "__metadata";

// ---- refill ----

inline constexpr size_t kRefillHeader = 5;

struct RefillInput {
  std::string nodes, leaves, kvs;
  // Names inside the run's directory.
  std::string outNodes, outLeaves;
};

// The output names that byte 4 of a refill input selects. Bits 0-2 pick
// outNodes48 and bits 3-5 outLeaves48; half of each range is the ordinary
// case, the rest names an input, the other output, a link, a directory or a
// path under a missing directory.
inline void refillOutputs(uint8_t paths, std::string* outNodes, std::string* outLeaves) {
  static constexpr const char* kNodes[8] = {
      "out.nodes48", "out.nodes48", "out.nodes48", "out.nodes48",
      "nodes16",     "leaves16",    "kvs",         "missing/out.nodes48"};
  static constexpr const char* kLeaves[8] = {"out.leaves48",
                                             "out.leaves48",
                                             "out.leaves48",
                                             "out.leaves48",
                                             nullptr /* the same path as outNodes48 */,
                                             "link" /* to kvs */,
                                             "dir",
                                             "./out.nodes48"};
  *outNodes = kNodes[paths & 7];
  const char* leaves = kLeaves[(paths >> 3) & 7];
  *outLeaves = leaves ? leaves : *outNodes;
}

inline RefillInput decodeRefill(Input in) {
  uint8_t h[kRefillHeader] = {};
  for (size_t i = 0; i < kRefillHeader && i < in.size(); ++i) h[i] = in[i];
  in = in.size() > kRefillHeader ? in.subspan(kRefillHeader) : Input();
  auto take = [&in](size_t n) {
    n = std::min(n, in.size());
    std::string s(in.begin(), in.begin() + n);
    in = in.subspan(n);
    return s;
  };
  RefillInput r;
  r.nodes = take(h[0] | size_t{h[1]} << 8);
  r.leaves = take(h[2] | size_t{h[3]} << 8);
  r.kvs = take(in.size());
  refillOutputs(h[4], &r.outNodes, &r.outLeaves);
  return r;
}

// ---- diff ----

inline constexpr size_t kDiffHeader = 10;
// The six files of a diff run, in the order of its operands.
inline constexpr const char* kDiffFiles[6] = {"a.nodes48", "a.leaves48", "a.kvs",
                                              "b.nodes48", "b.leaves48", "b.kvs"};

struct DiffInput {
  std::string files[6];  // the contents of kDiffFiles
};

inline DiffInput decodeDiff(Input in) {
  uint8_t h[kDiffHeader] = {};
  for (size_t i = 0; i < kDiffHeader && i < in.size(); ++i) h[i] = in[i];
  in = in.size() > kDiffHeader ? in.subspan(kDiffHeader) : Input();
  DiffInput d;
  for (size_t f = 0; f < 6; ++f) {
    const size_t n = f < 5 ? std::min(in.size(), h[2 * f] | size_t{h[2 * f + 1]} << 8) : in.size();
    d.files[f].assign(in.begin(), in.begin() + n);
    in = in.subspan(n);
  }
  return d;
}

// ---- cli ----

inline constexpr size_t kMaxCliWords = 8;

struct CliInput {
  std::vector<std::string> words;  // argv[1..]
  std::string file;                // the content of "f"
};

inline std::string safeWord(std::string w) {
  if (!w.empty() && w[0] == '/') w[0] = '_';
  for (size_t at = w.find(".."); at != std::string::npos; at = w.find("..", at)) w[at + 1] = '_';
  return w;
}

inline CliInput decodeCli(Input in) {
  CliInput c;
  size_t end = 0;
  while (end < in.size() && in[end] != 0xff) ++end;
  if (end < in.size()) c.file.assign(in.begin() + end + 1, in.end());
  if (end == 0) return c;
  std::string word;
  for (size_t i = 0; i <= end; ++i) {
    if (i == end || in[i] == 0) {
      if (c.words.size() < kMaxCliWords) c.words.push_back(safeWord(word));
      word.clear();
    } else {
      word += static_cast<char>(in[i]);
    }
  }
  return c;
}

// Whether status 2 also tells of trouble other than too few operands: diff
// and get answer a question, as cmp does (2 for any failure), and get and
// prove refuse a key that is not hexadecimal as misuse.
inline bool cliTwoNotOnlyMisuse(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "diff" || words[0] == "get" || words[0] == "prove");
}

// Whether the words are command-line misuse (status 2 and no file touched):
// no mode word, an unknown one, or too few operands for a known one.
inline bool cliMisuse(const std::vector<std::string>& words) {
  if (words.empty()) return true;
  const std::string& m = words[0];
  const size_t operands = words.size() - 1;
  const bool modeHelp = operands >= 1 && (words[1] == "--help" || words[1] == "-h");
  if (modeHelp && (m == "strip" || m == "refill" || m == "verify" || m == "diff" || m == "get" ||
                   m == "prove" || m == "roots" || m == "walver")) {
    return false;
  }
  if (m == "strip") return operands < 2;
  if (m == "refill") return operands < 5;
  // A snapshot directory without the tree's name is misuse too.
  if (m == "verify") return operands < 3 || operands == 4;
  if (m == "diff") {
    // Its options may stand anywhere among the operands.
    return std::count_if(words.begin() + 1, words.end(),
                         [](const std::string& w) { return w != "--values" && w != "--json"; }) < 6;
  }
  if (m == "get") return operands < 4;
  if (m == "prove") return operands < 5;
  if (m == "roots" || m == "walver") return operands < 1;
  // The help and the version are printed whatever follows.
  if (m == "--help" || m == "-h" || m == "--version" || m == "-V") return false;
  return true;
}

// ---- files ----

// Writes bytes to path, replacing what was there. Returns false on failure.
inline bool writeBytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// Lays out a refill run in the empty directory dir: the three inputs, the
// directory "dir" and the link "link" to kvs. Returns false on failure.
inline bool setUpRefill(const std::string& dir, const RefillInput& r) {
  return writeBytes(dir + "/nodes16", r.nodes) && writeBytes(dir + "/leaves16", r.leaves) &&
         writeBytes(dir + "/kvs", r.kvs) && ::mkdir((dir + "/dir").c_str(), 0755) == 0 &&
         ::symlink("kvs", (dir + "/link").c_str()) == 0;
}

// Writes the six files of a diff run into the empty directory dir. Returns
// false on failure.
inline bool setUpDiff(const std::string& dir, const DiffInput& d) {
  for (size_t f = 0; f < 6; ++f) {
    if (!writeBytes(dir + "/" + kDiffFiles[f], d.files[f])) return false;
  }
  return true;
}

// Lays out a cli run in the empty directory dir: "f", "d" and "l".
inline bool setUpCli(const std::string& dir, const CliInput& c) {
  return writeBytes(dir + "/f", c.file) && ::mkdir((dir + "/d").c_str(), 0755) == 0 &&
         ::symlink("f", (dir + "/l").c_str()) == 0;
}

}  // namespace merkfix::fuzz
