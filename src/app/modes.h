// The modes of the tool; only the command line calls them. Each returns
// on success and ends the process through die on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"

namespace merkfix {

// Writes the stripped form of the full records of src to dst ("-" for
// standard output): all of them when first < 0, else records
// [first, first + count).
void strip(const std::string& src, const std::string& dst, int64_t first, int64_t count);

// Rebuilds the full-record nodes and leaves files from their stripped forms
// and the kvs file, and prints the timing summary and the root hash.
void refill(const std::string& nodes16, const std::string& leaves16, const std::string& kvs,
            const std::string& outNodes48, const std::string& outLeaves48);

// A tree as a snapshot records it: the snapshot directory, whose
// __metadata file roots reads, and the tree's name there.
struct SnapshotTree {
  std::string snapdir;
  std::string tree;
};

// Checks every stored hash of the full-record nodes and leaves files against
// the hash recomputed from the records and the kvs file, writing nothing, and
// prints a summary and the root hash; a mismatch is listed and fatal. With a
// snapshot, the root must also be the one its metadata file records for the
// tree of that name (recorded once, or always with the same root).
void verify(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
            const std::optional<SnapshotTree>& snapshot = std::nullopt);

// What diff prints of each key: with values, each tree's version and value
// beside the key; as JSON, one object a line (both, and the summary as the
// last object).
struct DiffOutput {
  bool values = false;
  bool json = false;
};

// Prints a line for every key where the leaf sets of two trees differ, each
// tree given by its full-record nodes and leaves files and its kvs file, in
// ascending key order, then a summary. Subtrees with equal stored hashes are
// skipped unread. Returns the status, as cmp does: 0 when the trees hold the
// same leaves, 1 when they differ; any failure ends the process with 2.
int diff(const std::string& nodesA, const std::string& leavesA, const std::string& kvsA,
         const std::string& nodesB, const std::string& leavesB, const std::string& kvsB,
         const DiffOutput& output = {});

// Prints for each key, in the order given, what the tree of the full-record
// nodes and leaves files and the kvs file holds for it: "<key> <version>
// <value>", or "<key> -" when it holds nothing. Returns the exit status: 0
// when every key is present, 1 when any is absent; trouble ends the process
// with status 2.
int get(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
        std::span<const Bytes> keys);

// Writes to out ("-" for standard output, refused on a terminal for the
// binary form) one ICS-23 commitment proof of what the tree holds for the
// keys: exist or nonexist for one key, a batch for several; with json
// instead one test-vector object a line, one a key. Prints the lines of get
// and the ROOT line unless the proof goes to standard output.
void prove(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
           const std::string& out, std::span<const Bytes> keys, bool json);

// Prints the version and every tree's name and root hash from
// <snapdir>/__metadata.
void roots(const std::string& snapdir);

// Prints the first version, the last version and the record count of a log
// segment.
void walver(const std::string& segment);

}  // namespace merkfix
