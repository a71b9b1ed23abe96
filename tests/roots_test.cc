// The roots mode end to end: encoder-written snapshots, hand-made metadata
// files for what no encoder writes, and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "testutil.h"

namespace merkfix {
namespace {

using test::readFile;
using test::runTool;

const std::string kProto = std::string(MERKFIX_FIXTURES) + "/proto";

using namespace test::pb;  // the metadata builders

TEST(Roots, EncodedSnapshots) {
  for (const char* snap : {"snap1", "snap2"}) {
    SCOPED_TRACE(snap);
    const test::RunResult r = runTool({"roots", kProto + "/" + snap});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readFile(kProto + "/" + snap + ".out"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Roots, MetadataCases) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string out;
    std::string err;  // empty: status 0; otherwise status 1
  } cases[] = {
      {"empty file", "", "", ""},
      {"no root reference", rootSet(entry(name("a"))), "a \n", ""},
      {"no name", rootSet(entry(rootRef(hash("\xff")))), " ff\n", ""},
      {"empty entry", rootSet(entry("")), " \n", ""},
      {"raw name bytes, short hash",
       rootSet(entry(name(std::string("a\0b\n", 4)) + rootRef(hash("\x0f")))),
       std::string("a\0b\n 0f\n", 8), ""},
      // The last name wins, and a varint field 1 is not a name; an empty root
      // reference keeps the earlier hash, and a varint field 2 is not a hash.
      {"later fields replace, hash not reset",
       rootSet(entry(name("first") + name("second") + num(1, 7) + rootRef(hash("\x11")) +
                     rootRef("") + rootRef(num(2, 5)))),
       "second 11\n", ""},
      {"name and hash reset per entry",
       rootSet(entry(name("a") + rootRef(hash("\x01"))) + entry("")), "a 01\n \n", ""},
      {"two root sets in file order",
       rootSet(num(1, 1) + entry(name("a"))) + rootSet(num(1, 2) + entry(name("b"))),
       "VERSION 1\na \nVERSION 2\nb \n", ""},
      {"version after entries", rootSet(entry(name("a")) + num(1, 3)), "a \nVERSION 3\n", ""},
      {"repeated version", rootSet(num(1, 3) + num(1, 4)), "VERSION 3\nVERSION 4\n", ""},
      {"largest version", rootSet(num(1, UINT64_MAX)), "VERSION 18446744073709551615\n", ""},
      // The wanted numbers with other wire types are not the wanted fields.
      {"other wire types", num(1, 5) + rootSet(len(1, name("x")) + num(2, 9)), "", ""},
      // Field 2^32 + 1 is not field 1, at any level.
      {"large field numbers",
       num((1ull << 32) + 1, 5) + len((1ull << 32) + 1, num(1, 6)) +
           rootSet(num((1ull << 32) + 1, 7) + len((1ull << 32) + 2, name("x"))),
       "", ""},
      // Skipped contents are never walked, however malformed.
      {"skipped fields not examined",
       len(2, "\x0b") + rootSet(len(5, "\x0b") + entry(name("a") + len(3, "\x0b")) + num(1, 1)) +
           std::string("\x19\xff\xff\xff\xff\xff\xff\xff\xff", 9),
       "a \nVERSION 1\n", ""},
      // Lines already printed stay printed when a later field fails.
      {"wire type 3 after version", rootSet(num(1, 5) + "\x1b"), "VERSION 5\n",
       "неизвестный тип поля 3"},
      {"bad name length after a line",
       rootSet(entry(name("a")) + entry("\x0a\x05xy")),  // a name of 5 bytes, 2 there
       "a \n", "битая длина"},
      {"bad hash length", rootSet(entry(rootRef("\x12\x80"))), "", "битая длина"},
      {"bad top-level tail", rootSet(num(1, 1)) + "\x0a\x80", "VERSION 1\n", "битая длина"},
      {"bad version", rootSet("\x08\x80"), "", "битый varint"},
      {"bad tag", rootSet(num(1, 1)) + "\x80", "VERSION 1\n", "битый protobuf"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir.file("__metadata"), c.metadata);
    const test::RunResult r = runTool({"roots", dir.path()});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "ERROR: " + c.err + "\n");
  }
}

TEST(Roots, Paths) {
  test::TempDir dir;
  // The suffix is appended as it stands; the file system accepts "//".
  test::writeFile(dir.file("__metadata"), rootSet(num(1, 9)));
  test::RunResult r = runTool({"roots", dir.path() + "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "VERSION 9\n");

  struct Case {
    const char* name;
    std::string snapdir;
    std::string err;
  } cases[] = {
      {"missing", dir.file("none"),
       "ERROR: open " + dir.file("none") + "/__metadata: No such file or directory\n"},
      {"operand is a file", dir.file("__metadata"),
       "ERROR: open " + dir.file("__metadata") + "/__metadata: Not a directory\n"},
      {"metadata is a directory", dir.file("sub"),
       "ERROR: read " + dir.file("sub") + "/__metadata: Is a directory\n"},
  };
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("sub/__metadata").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(test::failedWith(runTool({"roots", c.snapdir}), c.err));
  }
}

}  // namespace
}  // namespace merkfix
