// The walver mode end to end: encoder-written segments, hand-made segments
// for the edges, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace merkfix {
namespace {

using test::readFile;
using test::runTool;

const std::string kProto = std::string(MERKFIX_FIXTURES) + "/proto";

TEST(Walver, EncodedSegments) {
  for (const char* seg : {"seg_empty", "seg_three", "seg_mixed", "seg_bare"}) {
    SCOPED_TRACE(seg);
    const test::RunResult r = runTool({"walver", kProto + "/" + seg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readFile(kProto + "/" + seg + ".out"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Walver, SegmentCases) {
  const std::string kMax9 = std::string(9, '\xff');
  struct Case {
    const char* name;
    std::string segment;
    std::string out;  // empty: the run fails with err
    std::string err;  // "%s" stands for the segment path
  } cases[] = {
      {"empty segment", "", "0 0 0\n", ""},
      {"one record", std::string("\x02\x08\x2a", 3), "42 42 1\n", ""},
      {"no order among versions", std::string("\x02\x08\x09\x02\x08\x07\x02\x08\x08", 9), "9 8 3\n",
       ""},
      {"last version field wins, then an empty record", std::string("\x04\x08\x01\x08\x05\x00", 6),
       "5 0 2\n", ""},
      {"largest version", "\x0b\x08" + kMax9 + "\x01",
       "18446744073709551615 18446744073709551615 1\n", ""},
      // Only a top-level varint field 1 is a version.
      {"field 1 of other wire types",
       std::string("\x0b\x08\x05\x0a\x02\x08\x06\x0d\x01\x02\x03\x04", 12), "5 5 1\n", ""},
      {"field 2^32 + 1 is not field 1", std::string("\x07\x88\x80\x80\x80\x80\x01\x2a", 8),
       "0 0 1\n", ""},
      // Each record's body is a view of its own: the walker does not run on
      // into the next record, and a bad body fails with nothing printed.
      {"bad body in the middle", std::string("\x02\x08\x07\x01\x0b\x02\x08\x09", 8), "",
       "неизвестный тип поля 3"},
      {"body ends inside a varint", std::string("\x02\x08\x80\x02\x08\x01", 6), "", "битый varint"},
      {"body with a bad length", std::string("\x02\x08\x01\x02\x12\x05", 6), "", "битая длина"},
      {"last record cut short", std::string("\x02\x08\x07\x03\x08\x01", 6), "",
       "%s: битая запись после 1 записей"},
      {"length prefix ends inside", std::string("\x02\x08\x07\x00\x80", 5), "",
       "%s: битая запись после 2 записей"},
      // A length near 2^64 must not wrap around when checked.
      {"length 2^64 - 1", std::string(1, '\0') + kMax9 + "\x01" + "\x08\x01", "",
       "%s: битая запись после 1 записей"},
      {"length overflows", kMax9 + "\x02", "", "%s: битая запись после 0 записей"},
  };
  test::TempDir dir;
  const std::string path = dir.file("seg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, c.segment);
    const test::RunResult r = runTool({"walver", path});
    std::string err = c.err;
    if (size_t at = err.find("%s"); at != std::string::npos) err.replace(at, 2, path);
    EXPECT_EQ(r.status, err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err.empty() ? "" : "ERROR: " + err + "\n");
  }
}

TEST(Walver, CutEncodedSegment) {
  // The last of three encoder-written records loses its final byte.
  test::TempDir dir;
  std::string seg = readFile(kProto + "/seg_three");
  seg.pop_back();
  test::writeFile(dir.file("seg"), seg);
  EXPECT_TRUE(test::failedWith(runTool({"walver", dir.file("seg")}),
                               "ERROR: " + dir.file("seg") + ": битая запись после 2 записей\n"));
}

TEST(Walver, UnreadableSegment) {
  test::TempDir dir;
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.file("none"), "ERROR: open " + dir.file("none") + ": No such file or directory\n"},
      {dir.path(), "ERROR: read " + dir.path() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(test::failedWith(runTool({"walver", c.path}), c.err));
  }
}

}  // namespace
}  // namespace merkfix
