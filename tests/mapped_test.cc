// Whole-file mappings: empty files, truncation, zeroed outputs, refusals.
#include "mapped.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace merkfix::test {
namespace {

TEST(Mapped, EmptyInputHasEmptyViewAndOpenFile) {
  TempDir dir;
  writeFile(dir.file("e"), "");
  MappedFile f = mmapRO(dir.file("e"));
  EXPECT_TRUE(f.view.empty());
  EXPECT_GE(f.fd.get(), 0);
  unmap(f, false);
  EXPECT_EQ(f.fd.get(), -1);
}

TEST(Mapped, OutputDiscardsOldContentAndReadsZero) {
  TempDir dir;
  const std::string p = dir.file("out");
  for (uint64_t size : {uint64_t{0}, uint64_t{3}, uint64_t{10000}}) {
    SCOPED_TRACE(size);
    writeFile(p, std::string(5000, 'x'));
    MappedFile f = mmapRW(p, size);
    ASSERT_EQ(f.view.size(), size);
    for (uint8_t b : f.view) ASSERT_EQ(b, 0);
    if (size > 0) f.view[size - 1] = 'z';
    unmap(f, true);
    std::string expect(size, '\0');
    if (size > 0) expect[size - 1] = 'z';
    EXPECT_EQ(readFile(p), expect);
  }
}

TEST(Mapped, OutputThatIsAnInputIsRefusedUntouched) {
  TempDir dir;
  const std::string in = dir.file("in");
  writeFile(in, "records");
  ASSERT_EQ(::symlink(in.c_str(), dir.file("link").c_str()), 0);
  MappedFile input = mmapRO(in);
  NamedFile forbidden[] = {{input.id, in}};
  EXPECT_EXIT(mmapRW(dir.file("link"), 48, forbidden), ::testing::ExitedWithCode(1),
              "ERROR: .*/link: тот же файл, что и .*/in\n");
  EXPECT_EQ(readFile(in), "records");
  unmap(input, false);
}

TEST(Mapped, FailuresNameOperationAndPath) {
  TempDir dir;
  EXPECT_EXIT(mmapRO(dir.file("missing")), ::testing::ExitedWithCode(1),
              "^ERROR: open .*/missing: No such file or directory\n$");
  EXPECT_EXIT(mmapRO(dir.path()), ::testing::ExitedWithCode(1), "не обычный файл");
  EXPECT_EXIT(mmapRO("/dev/null"), ::testing::ExitedWithCode(1),
              "ERROR: /dev/null: не обычный файл");
  EXPECT_EXIT(mmapRW(dir.file("no/dir"), 48), ::testing::ExitedWithCode(1),
              "ERROR: open .*/no/dir: No such file or directory");
  EXPECT_EXIT(mmapRW(dir.path(), 48), ::testing::ExitedWithCode(1),
              "ERROR: open .*: Is a directory");
}

}  // namespace
}  // namespace merkfix::test
