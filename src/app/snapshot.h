// What a snapshot directory's metadata file records: its versions and each
// tree's name and root hash, walked in file order. roots prints them; verify
// checks a tree's root against them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"

namespace merkfix {

// The path of a snapshot directory's metadata file: the operand with
// "/__metadata" appended as it stands (a trailing slash gives "//", which the
// file system accepts).
std::string metadataPath(const std::string& snapdir);

struct MetadataVisitor {
  // Each version field of a root set, as it is met.
  std::function<void(uint64_t version)> version;
  // Each tree entry once walked: its last name (raw bytes, possibly empty)
  // and the hash of its last root reference that had one (possibly empty).
  std::function<void(const std::string& name, Bytes hash)> tree;
};

// Walks the metadata file's bytes, calling visit in file order. Fields other
// than those read are skipped at every level. Ends the process through die
// on a malformed message on the walked path, after the calls for what came
// before it.
void walkMetadata(Bytes file, const MetadataVisitor& visit);

}  // namespace merkfix
