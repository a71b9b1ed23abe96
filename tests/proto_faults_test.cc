// The protobuf modes on damaged files, run as the user runs them: every kind
// of damage the field walker refuses ends with status 1 and an ERROR line,
// never a signal, and the file stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

TEST(ProtoFaults, MalformedFilesSurviveTheFailure) {
  // Each kind of damage the walker refuses, as a metadata file (inside a root
  // set, where roots walks) and as a log segment (one record): status 1, an
  // ERROR line, and the file as it was.
  struct Case {
    const char* name;
    std::string message;  // a root set's or a record's body
  } cases[] = {
      {"tag cut short", std::string("\x80", 1)},
      {"varint cut short", std::string("\x08\xff", 2)},
      {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + '\x01'},
      {"fixed64 cut short", std::string("\x09\x01\x02\x03", 4)},
      {"fixed32 cut short", std::string("\x0d\x01\x02", 3)},
      {"length past the end", std::string("\x12\x05\x61\x62", 4)},
      {"length of 2^64-1", std::string("\x12") + std::string(9, '\xff') + '\x01'},
      {"wire type 4", std::string("\x0c", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string meta = std::string("\x0a") + char(c.message.size()) + c.message;
    const std::string segment = char(c.message.size()) + c.message;
    writeFile(dir.file("__metadata"), meta);
    writeFile(dir.file("seg"), segment);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"roots", dir.path()}, {"walver", dir.file("seg")}}) {
      RunResult r = runTool(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(readFile(dir.file("__metadata")), meta);
    EXPECT_EQ(readFile(dir.file("seg")), segment);
  }
}

}  // namespace
}  // namespace merkfix::test
