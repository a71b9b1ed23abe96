// Command dispatch: the mode word, operand counts and conversion, and the
// call of exactly one mode.
#include "app/cli.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/operands.h"
#include "base/die.h"
#include "hash/sha256.h"
#include "io/writer.h"

namespace merkfix {

namespace {

int usage() {
  std::fputs(
      "usage: merkfix strip <src48> <dst16|-> [fromRec count] | refill <nodes16> <leaves16> "
      "<kvs> <outNodes48> <outLeaves48> | roots <snapdir> | walver <segment>\n",
      stdout);
  return 2;
}

// The help text: a line per mode with its operands and a sentence on what
// it does, the options, the exit statuses and where to read more. Like any
// result, text that cannot be written fails the run.
int help() {
  die(writeStdout(
      "usage: merkfix <mode> <operands>...\n"
      "Works offline on the data files of a versioned store of binary hash trees.\n"
      "\n"
      "  strip <src48> <dst16|-> [fromRec count]\n"
      "      Write the stripped (16-byte) form of the full (48-byte) records of src48\n"
      "      to dst16, or to standard output for -: all of them, or count records\n"
      "      from fromRec.\n"
      "  refill <nodes16> <leaves16> <kvs> <outNodes48> <outLeaves48>\n"
      "      Recompute every leaf and branch hash on every processor, write the two\n"
      "      full-record files, and print a timing summary and the ROOT hash.\n"
      "  verify <nodes48> <leaves48> <kvs>\n"
      "      Check every stored hash of full-record files in place, writing nothing;\n"
      "      print a summary and the ROOT hash, or a MISMATCH line per bad record.\n"
      "  diff <nodes48> <leaves48> <kvs> <nodes48> <leaves48> <kvs>\n"
      "      Print the keys where two trees' leaves differ, in ascending order: - only\n"
      "      in the first, + only in the second, ~ in both with other hashes. Equal\n"
      "      stored hashes are trusted (verify checks them) and their subtrees skipped,\n"
      "      so the cost grows with the differences; a long merge of leaves runs on\n"
      "      every processor. A summary follows.\n"
      "  get <nodes48> <leaves48> <kvs> <key>...\n"
      "      Print what the tree holds for each key (hexadecimal): \"<key> <version>\n"
      "      <value>\", or \"<key> -\" when absent; status 0 all present, 1 some absent,\n"
      "      2 trouble. Only the records on the keys' paths are read.\n"
      "  roots <snapdir>\n"
      "      Print the version and each tree's name and root hash from\n"
      "      <snapdir>/__metadata.\n"
      "  walver <segment>\n"
      "      Print the first and last version and the record count of a log segment.\n"
      "\n"
      "  -h, --help     print this help and exit\n"
      "  -V, --version  print the version and the SHA-256 kernels in use, and exit\n"
      "\n"
      "On a terminal, refill, verify and a long strip show their progress on\n"
      "standard error.\n"
      "\n"
      "strip and refill write each output under a temporary name beside it\n"
      "(.<name>.merkfix-XXXXXX) and replace the output only when the run succeeds:\n"
      "a failed or interrupted (Ctrl-C) run leaves the output paths as they were.\n"
      "\n"
      "Exit status: 0 success; 1 a fatal error, reported in one ERROR line on\n"
      "standard error (for verify also hashes that do not match, for diff trees\n"
      "that differ); 2 command-line\n"
      "misuse, with the usage line on standard output.\n"
      "\n"
      "Full documentation: man merkfix\n"));
  return 0;
}

// The usage line of one mode, on standard error, for too few operands.
int modeUsage(const char* line) {
  std::fputs(line, stderr);
  return 2;
}

constexpr const char* kGetUsage = "usage: merkfix get <nodes48> <leaves48> <kvs> <key>...\n";
constexpr const char* kGetHelp =
    "usage: merkfix get <nodes48> <leaves48> <kvs> <key>...\n"
    "Look keys up in a tree of full-record files. Keys are given in hexadecimal\n"
    "(an empty operand is the empty key). For each key, in the order given, one\n"
    "line: \"<key> <version> <value>\" (key and value in hexadecimal) when the tree\n"
    "holds it, \"<key> -\" when it does not. Each key reads the records on its path\n"
    "from the root, shared with the keys that share them, each checked as diff\n"
    "checks it; a large batch runs on every processor.\n"
    "\n"
    "Exit status, as cmp's: 0 every key present; 1 some key absent; 2 trouble\n"
    "(an ERROR line on standard error) or misuse.\n";

// The keys of a lookup, as hexadecimal operands, into *keys. Returns false
// after the ERROR line when one is not hexadecimal: misuse.
bool parseKeys(char** operands, int count, std::vector<std::vector<uint8_t>>* keys) {
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> key;
    if (Error err = parseHexKey(operands[i], &key); !err.empty()) {
      std::fprintf(stderr, "ERROR: %s\n", err.c_str());
      return false;
    }
    keys->push_back(std::move(key));
  }
  return true;
}

std::vector<Bytes> viewsOf(const std::vector<std::vector<uint8_t>>& keys) {
  return std::vector<Bytes>(keys.begin(), keys.end());
}

// The version, and the hashing kernels this process picked for its CPU, so
// that a user on any machine sees which path runs.
int version() {
  die(writeStdout(format("merkfix " MERKFIX_VERSION " (sha256: %s)\n", sha256KernelName())));
  return 0;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const int operands = argc - 2;
  if (mode == "--help" || mode == "-h") return help();
  if (mode == "--version" || mode == "-V") return version();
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
  } else if (mode == "diff") {
    if (operands < 6) return usage();
    diff(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  } else if (mode == "get") {
    if (operands == 1 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
      die(writeStdout(kGetHelp));
      return 0;
    }
    if (operands < 4) return modeUsage(kGetUsage);
    std::vector<std::vector<uint8_t>> keys;
    if (!parseKeys(argv + 5, operands - 3, &keys)) return 2;
    return get(argv[2], argv[3], argv[4], viewsOf(keys));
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
