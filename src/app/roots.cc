// The roots mode: the version and every tree's name and root hash from a
// snapshot directory's metadata file.
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/result_lines.h"
#include "app/snapshot.h"
#include "base/die.h"
#include "io/files.h"
#include "io/writer.h"

namespace merkfix {
namespace {

// Writes one finished line at once: when a later field turns out malformed,
// die ends the process, and every line already formed must have reached
// standard output by then. A line that cannot be written ends the run.
void emit(const std::string& line) { die(writeStdout(line)); }

}  // namespace

void roots(const std::string& snapdir) {
  const std::string path = metadataPath(snapdir);
  std::vector<uint8_t> file;
  FileId id;
  die(readWhole(path, &file, &id));
  // The lines must not land in the metadata file they come from.
  die(refuseStdout(std::vector<NamedFile>{{id, path}}));
  walkMetadata(file,
               MetadataVisitor{
                   .version =
                       [](uint64_t version) {
                         emit(format("VERSION %llu\n", static_cast<unsigned long long>(version)));
                       },
                   // The name is raw bytes and may hold NUL bytes, so
                   // the line is built as a string, never through %s.
                   .tree =
                       [](const std::string& name, Bytes hash) {
                         std::string line = name;
                         line += ' ';
                         appendHex(line, hash);
                         line += '\n';
                         emit(line);
                       },
               });
}

}  // namespace merkfix
