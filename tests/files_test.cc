// The file layer's whole-file read: contents of every size, and failures that
// name the operation and the path.
#include "io/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

TEST(Files, ReadWhole) {
  TempDir dir;
  const std::string big(200000, 'x');  // more than one read's worth
  for (const std::string& content : {std::string(), std::string("a\0b", 3), big}) {
    writeFile(dir.file("f"), content);
    std::vector<uint8_t> got = {1, 2, 3};
    EXPECT_EQ(readWhole(dir.file("f"), &got), "");
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(readWhole(dir.file("none"), &got),
            "open " + dir.file("none") + ": No such file or directory");
  EXPECT_EQ(readWhole(dir.path(), &got), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace merkfix::test
