// Command dispatch: the mode word, the table of modes (operands, usage, help
// and the call of each), operand counts and conversion, and the call of
// exactly one mode.
#include "app/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/operands.h"
#include "base/die.h"
#include "hash/sha256.h"
#include "io/files.h"
#include "io/writer.h"

namespace merkfix {

namespace {

// What a mode's call returns for operands it cannot take: the command line
// then prints the mode's usage line, as for too few operands.
constexpr int kMisused = -1;

// One mode of the tool. Adding a mode is one entry of kModes.
struct Mode {
  const char* name;
  const char* operands;  // as its usage line shows them
  int fewest;            // the operands it cannot do without
  // What it does, in lines of at most 72 characters: the help of every mode
  // shows them indented, the mode's own help as they are.
  const char* summary;
  // The rest of the mode's own help (outputs, statuses), or "".
  const char* details;
  // Runs the mode on its operands (count >= fewest; operands beyond those it
  // uses are ignored) and returns the exit status, or kMisused.
  int (*run)(char** operands, int count);
};

// The keys of a lookup, as hexadecimal operands, into *keys; an operand -
// stands for the keys on standard input, one a line (read once: a second -
// finds none left). Returns false after the ERROR line when one is not
// hexadecimal: misuse. Standard input that cannot be read is fatal.
bool parseKeys(char** operands, int count, std::vector<std::vector<uint8_t>>* keys) {
  const auto add = [&](std::string_view text) {
    std::vector<uint8_t> key;
    if (Error err = parseHexKey(text, &key); !err.empty()) {
      std::fprintf(stderr, "ERROR: %s\n", err.c_str());
      return false;
    }
    keys->push_back(std::move(key));
    return true;
  };
  bool readInput = false;
  for (int i = 0; i < count; ++i) {
    if (std::string_view(operands[i]) != "-") {
      if (!add(operands[i])) return false;
      continue;
    }
    if (readInput) continue;
    readInput = true;
    // A command line holds at most a few MiB: 10^5 keys of 32 bytes do not fit.
    std::vector<uint8_t> input;
    die(readWhole("/dev/stdin", &input));
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      if (!add(text.substr(at, end - at))) return false;
      at = end + 1;
    }
  }
  return true;
}

int runStrip(char** op, int count) {
  int64_t first = -1;
  int64_t records = 0;
  // The range is taken only when it is exactly the last two of four operands.
  if (count == 4) {
    Error firstErr = parseInt64(op[2], &first);
    Error countErr = parseInt64(op[3], &records);
    die(firstErr);
    die(countErr);
  }
  strip(op[0], op[1], first, records);
  return 0;
}

int runRefill(char** op, int) {
  refill(op[0], op[1], op[2], op[3], op[4]);
  return 0;
}

int runVerify(char** op, int count) {
  // A snapshot directory without the tree's name says nothing to check.
  if (count == 4) return kMisused;
  if (count >= 5) {
    verify(op[0], op[1], op[2], SnapshotTree{op[3], op[4]});
  } else {
    verify(op[0], op[1], op[2], std::nullopt);
  }
  return 0;
}

int runDiff(char** op, int count) {
  // --values and --json may stand anywhere among the operands.
  DiffOutput output;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string_view a = op[i];
    if (a == "--values") {
      output.values = true;
    } else if (a == "--json") {
      output.json = true;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() < 6) return kMisused;
  return diff(files[0], files[1], files[2], files[3], files[4], files[5], output);
}

int runGet(char** op, int count) {
  setFailureStatus(2);  // trouble must not read as get's "absent"
  std::vector<std::vector<uint8_t>> keys;
  if (!parseKeys(op + 3, count - 3, &keys)) return 2;
  return get(op[0], op[1], op[2], std::vector<Bytes>(keys.begin(), keys.end()));
}

int runProve(char** op, int count) {
  const bool json = std::string_view(op[0]) == "--json";
  if (json) {
    ++op;
    --count;
  }
  if (count < 5) return kMisused;
  std::vector<std::vector<uint8_t>> keys;
  if (!parseKeys(op + 4, count - 4, &keys)) return 2;
  prove(op[0], op[1], op[2], op[3], std::vector<Bytes>(keys.begin(), keys.end()), json);
  return 0;
}

int runRoots(char** op, int) {
  roots(op[0]);
  return 0;
}

int runWalver(char** op, int) {
  walver(op[0]);
  return 0;
}

constexpr Mode kModes[] = {
    {"strip", "<src48> <dst16|-> [fromRec count]", 2,
     "Write the stripped (16-byte) form of the full (48-byte) records of src48\n"
     "to dst16, or to standard output for -: all of them, or count records\n"
     "from fromRec.\n",
     "\n"
     "The range is taken only with exactly four operands; a negative fromRec\n"
     "means the whole file. dst16 is replaced only when the run succeeds; the\n"
     "summary goes to standard error. Records are never written to a terminal:\n"
     "redirect standard output to a file or a pipe.\n",
     runStrip},
    {"refill", "<nodes16> <leaves16> <kvs> <outNodes48> <outLeaves48>", 5,
     "Recompute every leaf and branch hash on every processor, write the two\n"
     "full-record files, and print a timing summary and the ROOT hash.\n",
     "\n"
     "The outputs are replaced only when the run succeeds, both together; a\n"
     "failed or interrupted run leaves the output paths as they were.\n",
     runRefill},
    {"verify", "<nodes48> <leaves48> <kvs> [<snapdir> <tree>]", 3,
     "Check every stored hash of full-record files in place, writing nothing;\n"
     "print a summary and the ROOT hash, or a MISMATCH line per bad record.\n"
     "With a snapshot directory and a tree's name, the root must also be the\n"
     "one that <snapdir>/__metadata records for that tree (see roots).\n",
     "\n"
     "Exit status: 0 every hash matches (and the snapshot's root, when given);\n"
     "1 a mismatch or a failure, reported in an ERROR line.\n",
     runVerify},
    {"diff", "[--values] [--json] <nodes48> <leaves48> <kvs> <nodes48> <leaves48> <kvs>", 6,
     "Print the keys where two trees' leaves differ, in ascending order: - only\n"
     "in the first, + only in the second, ~ in both with other hashes. Equal\n"
     "stored hashes are trusted (verify checks them) and their subtrees skipped,\n"
     "so the cost grows with the differences; a long merge of leaves runs on\n"
     "every processor. A summary follows.\n",
     "\n"
     "--values adds each tree's \"<version>:<value>\" (the value in hexadecimal)\n"
     "to each line, the first tree's first, for the trees that hold the key.\n"
     "--json prints one JSON object a line instead, as found: {\"kind\":\n"
     "\"only_first\"|\"only_second\"|\"changed\", \"key\": hex, \"first\" and/or\n"
     "\"second\": {\"version\": n, \"value\": hex}}, and the summary as the last\n"
     "object {\"summary\": {...}}. Only the differing leaves' values are read.\n"
     "\n"
     "Exit status, as cmp's: 0 the trees hold the same leaves; 1 they differ\n"
     "(the summary says how); 2 trouble (an ERROR line on standard error) or\n"
     "misuse.\n",
     runDiff},
    {"get", "<nodes48> <leaves48> <kvs> <key>...", 4,
     "Print what the tree holds for each key (hexadecimal): \"<key> <version>\n"
     "<value>\", or \"<key> -\" when absent; status 0 all present, 1 some absent,\n"
     "2 trouble. Only the records on the keys' paths are read.\n",
     "\n"
     "An empty operand is the empty key; an operand - stands for the keys on\n"
     "standard input, one a line. Lines come in the order of the keys.\n"
     "Each key reads the records on its path from the root, shared with the\n"
     "keys that share them, each checked as diff checks it; a large batch runs\n"
     "on every processor.\n"
     "\n"
     "Exit status, as cmp's: 0 every key present; 1 some key absent; 2 trouble\n"
     "(an ERROR line on standard error) or misuse.\n",
     runGet},
    {"prove", "[--json] <nodes48> <leaves48> <kvs> <out|-> <key>...", 5,
     "Write an ICS-23 commitment proof of the keys (present or absent) to out,\n"
     "checked against the stored root first, and print get's lines and ROOT.\n",
     "\n"
     "out gets one CommitmentProof (the Protocol Buffers wire form of\n"
     "proofs.proto), keys given as for get: an exist proof for a present key,\n"
     "a nonexist proof (the neighbours' existence proofs) for an absent one, a\n"
     "batch of one entry a key for several. It verifies under the spec with\n"
     "leaf {prefix 00, hash SHA256, prehash_key NO_HASH, prehash_value SHA256,\n"
     "length VAR_PROTO} and inner {child order [0, 1], child size 33, prefix 4\n"
     "to 12 bytes, hash SHA256}, which the ICS-23 libraries ship ready-made.\n"
     "Every hash on the paths is recomputed first; a proof that a standard\n"
     "verifier would refuse (an empty key or value, a branch of height 0, an\n"
     "inner prefix over 12 bytes) is not written: an ERROR line says which\n"
     "record. out is replaced whole or not at all; - writes the proof to\n"
     "standard output (then nothing else), refused on a terminal.\n"
     "  --json   instead, one JSON object a key, a line each, as the ICS-23 test\n"
     "           vectors: {\"key\", \"value\", \"root\", \"proof\"} in hexadecimal\n"
     "           (value empty for an absent key; proof that key's own proof)\n"
     "\n"
     "Exit status: 0 the proof is written, keys present or absent; 1 a fatal\n"
     "error (an ERROR line); 2 misuse.\n",
     runProve},
    {"roots", "<snapdir>", 1,
     "Print the version and each tree's name and root hash from\n"
     "<snapdir>/__metadata.\n",
     "", runRoots},
    {"walver", "<segment>", 1,
     "Print the first and last version and the record count of a log segment.\n", "", runWalver},
};

// The whole tool's usage line, as it has always been, on standard output.
int usage() {
  std::fputs(
      "usage: merkfix strip <src48> <dst16|-> [fromRec count] | refill <nodes16> <leaves16> "
      "<kvs> <outNodes48> <outLeaves48> | roots <snapdir> | walver <segment>\n",
      stdout);
  return 2;
}

std::string usageLine(const Mode& m) {
  return std::string("usage: merkfix ") + m.name + " " + m.operands + "\n";
}

// One mode's usage line, on standard error, for operands it cannot take.
int modeUsage(const Mode& m) {
  std::fputs(usageLine(m).c_str(), stderr);
  return 2;
}

// text with every line indented by prefix.
std::string indented(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(start, end - start);
    start = end;
  }
  return out;
}

// One mode's help: its usage line, what it does, and the rest. Like any
// result, text that cannot be written fails the run.
int modeHelp(const Mode& m) {
  die(writeStdout(usageLine(m) + m.summary + m.details + "\nFull documentation: man merkfix\n"));
  return 0;
}

// The help text: a line per mode with its operands and a sentence on what
// it does, the options, the exit statuses and where to read more.
int help() {
  std::string text =
      "usage: merkfix <mode> <operands>...\n"
      "Works offline on the data files of a versioned store of binary hash trees.\n"
      "\n";
  for (const Mode& m : kModes) {
    text += std::string("  ") + m.name + " " + m.operands + "\n";
    text += indented(m.summary, "      ");
  }
  text +=
      "\n"
      "  -h, --help     print this help and exit\n"
      "  -V, --version  print the version and the SHA-256 kernels in use, and exit\n"
      "  MODE --help    print the help of one mode and exit\n"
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
      "that differ); 2 command-line misuse: with no mode the usage line on\n"
      "standard output, with too few operands the mode's own on standard error.\n"
      "get answers as cmp does: 0 yes, 1 no, 2 trouble; prove's 0 is a proof\n"
      "written, whether the keys are present or absent.\n"
      "\n"
      "Full documentation: man merkfix\n";
  die(writeStdout(text));
  return 0;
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
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") return help();
  if (word == "--version" || word == "-V") return version();
  const int count = argc - 2;
  char** const operands = argv + 2;
  for (const Mode& m : kModes) {
    if (word != m.name) continue;
    if (count >= 1 &&
        (std::string_view(operands[0]) == "--help" || std::string_view(operands[0]) == "-h")) {
      return modeHelp(m);
    }
    if (count < m.fewest) return modeUsage(m);
    const int status = m.run(operands, count);
    return status == kMisused ? modeUsage(m) : status;
  }
  std::printf("unknown mode %s\n", argv[1]);
  return 2;
}

}  // namespace merkfix
