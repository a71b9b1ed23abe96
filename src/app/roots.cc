// The roots mode: the version and every tree's name and root hash from a
// snapshot directory's metadata file.
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "io/files.h"
#include "io/writer.h"
#include "proto/wire.h"

namespace merkfix {
namespace {

// Writes one finished line at once: when a later field turns out malformed,
// die ends the process, and every line already formed must have reached
// standard output by then. A line that cannot be written ends the run.
void emit(const std::string& line) { die(writeStdout(line)); }

// Prints "<name> <hash in hex>" for one tree entry. The name is raw bytes and
// may hold NUL bytes, so the line is built as a string and never passed
// through %s.
void printTree(Bytes entry) {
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
  std::string line = name;
  line += ' ';
  appendHex(line, hash);
  line += '\n';
  emit(line);
}

void printRootSet(Bytes rootSet) {
  die(fields(rootSet, [](uint64_t number, int wireType, uint64_t value, Bytes bytes) {
    if (number == 1 && wireType == kWireVarint) {
      emit(format("VERSION %llu\n", static_cast<unsigned long long>(value)));
    } else if (number == 2 && wireType == kWireLength) {
      printTree(bytes);
    }
  }));
}

}  // namespace

void roots(const std::string& snapdir) {
  // Appended as it stands: a trailing slash on the operand gives "//", which
  // the file system accepts.
  const std::string path = snapdir + "/__metadata";
  std::vector<uint8_t> file;
  FileId id;
  die(readWhole(path, &file, &id));
  // The lines must not land in the metadata file they come from.
  die(refuseStdout(std::vector<NamedFile>{{id, path}}));
  die(fields(file, [](uint64_t number, int wireType, uint64_t, Bytes bytes) {
    if (number == 1 && wireType == kWireLength) printRootSet(bytes);
  }));
}

}  // namespace merkfix
