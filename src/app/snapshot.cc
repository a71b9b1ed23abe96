// The walk of a snapshot's metadata file: root sets, their versions and tree
// entries, each entry's name and root reference.
#include "app/snapshot.h"

#include "base/die.h"
#include "proto/wire.h"

namespace merkfix {

namespace {

void walkTree(Bytes entry, const MetadataVisitor& visit) {
  // Reset here only: a later root reference without a hash keeps the hash of
  // an earlier one in the same entry.
  std::string name;
  Bytes hash;
  die(fields(entry, [&](uint64_t number, int wireType, uint64_t, Bytes bytes) {
    if (wireType != kWireLength) return;
    if (number == 1) {
      name.assign(bytes.begin(), bytes.end());
    } else if (number == 2) {
      die(fields(bytes, [&](uint64_t refNumber, int refType, uint64_t, Bytes refBytes) {
        if (refNumber == 2 && refType == kWireLength) hash = refBytes;
      }));
    }
  }));
  visit.tree(name, hash);
}

void walkRootSet(Bytes rootSet, const MetadataVisitor& visit) {
  die(fields(rootSet, [&](uint64_t number, int wireType, uint64_t value, Bytes bytes) {
    if (number == 1 && wireType == kWireVarint) {
      visit.version(value);
    } else if (number == 2 && wireType == kWireLength) {
      walkTree(bytes, visit);
    }
  }));
}

}  // namespace

// Appended as it stands: a trailing slash on the operand gives "//", which
// the file system accepts.
std::string metadataPath(const std::string& snapdir) { return snapdir + "/__metadata"; }

void walkMetadata(Bytes file, const MetadataVisitor& visit) {
  die(fields(file, [&](uint64_t number, int wireType, uint64_t, Bytes bytes) {
    if (number == 1 && wireType == kWireLength) walkRootSet(bytes, visit);
  }));
}

}  // namespace merkfix
