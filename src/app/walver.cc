// The walver mode: the first and last version and the record count of a log
// segment of length-prefixed records.
#include <cstdint>
#include <vector>

#include "app/modes.h"
#include "base/die.h"
#include "io/files.h"
#include "io/writer.h"
#include "proto/wire.h"

namespace merkfix {

void walver(const std::string& segment) {
  std::vector<uint8_t> file;
  FileId id;
  die(readWhole(segment, &file, &id));
  // The result line must not land in the segment it describes.
  die(refuseStdout(std::vector<NamedFile>{{id, segment}}));
  Bytes rest(file);
  uint64_t first = 0, last = 0;
  int64_t count = 0;
  while (!rest.empty()) {
    const std::optional<Varint> length = readVarint(rest);
    // rest.size() >= length->used, so the subtraction cannot wrap, and the
    // length is never added to a position.
    if (!length || length->value > rest.size() - length->used) {
      fatal(format("%s: битая запись после %lld записей", segment.c_str(),
                   static_cast<long long>(count)));
    }
    rest = rest.subspan(length->used);
    const Bytes body = rest.first(length->value);
    // Only a top-level varint field 1 is the version; the last one wins.
    // Nested messages are not walked, but every body is, so a malformed
    // record fails the run even when its version would not matter.
    uint64_t version = 0;
    die(fields(body, [&version](uint64_t number, int wireType, uint64_t value, Bytes) {
      if (number == 1 && wireType == kWireVarint) version = value;
    }));
    if (count == 0) first = version;
    last = version;
    ++count;
    rest = rest.subspan(length->value);
  }
  // Printed only after every record has been read: a failing run prints
  // nothing on standard output.
  die(writeStdout(format("%llu %llu %lld\n", static_cast<unsigned long long>(first),
                         static_cast<unsigned long long>(last), static_cast<long long>(count))));
}

}  // namespace merkfix
