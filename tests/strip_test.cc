// The strip mode end to end: whole files, ranges, standard output, refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

// n full records; record i holds bytes that differ in every position and
// record, so a misplaced or shifted record shows.
std::string fullRecords(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // Values run on through the whole string and first repeat 251 bytes in, so the five records
    // SetUp asks for (240 bytes, 0 to 239) share no byte value at all.
    for (int b = 0; b < 48; ++b) s.push_back(static_cast<char>((i * 48 + b) % 251));
  }
  return s;
}

// Builds the expected output by keeping the first 16 bytes of each 48-byte record:
// strippedOf(full, 1, 2) joins bytes 48..63 and 96..111. A count of 0 takes no substring, so first
// may then equal the number of records.
std::string strippedOf(const std::string& full, int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) s += full.substr(i * 48, 16);
  return s;
}

// Each test gets its own fixture object, hence its own directory with a five-record src. dst is
// only a name at this point: tests that expect it to be missing after a refusal rely on SetUp not
// creating it.
class StripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir.file("src48");
    dst = dir.file("dst16");
    full = fullRecords(5);
    writeFile(src, full);
  }
  TempDir dir;
  std::string src, dst, full;
};

TEST_F(StripTest, WholeFileAndOperandCounts) {
  // Three operands, or five, ignore the range; so does a negative first record.
  std::vector<std::vector<std::string>> calls = {
      {"strip", src, dst},
      {"strip", src, dst, "2"},
      {"strip", src, dst, "2", "1", "extra"},
      {"strip", src, dst, "-1", "7"},
  };
  for (const auto& args : calls) {
    // The size counts the word strip too, so the cases show as 3, 4, 6 and 5, which is enough to
    // tell them apart.
    SCOPED_TRACE(args.size());
    RunResult r = runTool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // 240 is 5 * 48 and 80 is 5 * 16. The summary goes to standard error, while standard output
    // stays empty.
    EXPECT_EQ(r.err, "strip " + src + ": 240 -> 80 байт (5 записей)\n");
    EXPECT_EQ(readFile(dst), strippedOf(full, 0, 5));
  }
  EXPECT_EQ(readFile(src), full);
}

TEST_F(StripTest, Ranges) {
  // {5, 0} starts just past the last record and is still accepted because it asks for nothing; {6,
  // 0} is among the refusals further down.
  struct Case {
    int first, count;
  } cases[] = {{0, 5}, {1, 3}, {4, 1}, {5, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    RunResult r = runTool({"strip", src, dst, std::to_string(c.first), std::to_string(c.count)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "strip " + src + ": 240 -> " + std::to_string(16 * c.count) + " байт (" +
                         std::to_string(c.count) + " записей)\n");
    // dst is kept between cases and the expected sizes go 80, 48, 16, 0, 0, so a tail left over
    // from a longer earlier output would show here.
    EXPECT_EQ(readFile(dst), strippedOf(full, c.first, c.count));
  }
}

TEST_F(StripTest, ToStandardOutput) {
  // runTool sends standard output to a file, so the terminal refusal does not apply. With "-" the
  // data comes out there and no summary is printed.
  RunResult r = runTool({"strip", src, "-", "1", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, strippedOf(full, 1, 2));
  EXPECT_EQ(r.err, "");
  r = runTool({"strip", src, "-"});
  EXPECT_EQ(r.out, strippedOf(full, 0, 5));
}

// Records are binary: standard output on a terminal is refused before
// anything is read, with a message that says to redirect it, and nothing
// reaches the terminal. To a file, a terminal as standard output is no
// matter.
TEST_F(StripTest, RefusesATerminalAsStandardOutput) {
  const std::string refused =
      "ERROR: -: стандартный вывод — терминал, а не файл: перенаправьте его в файл или канал "
      "(> файл, | od -An -tx1)\n";
  // The missing source gets the same message as a good one, which shows that the terminal check
  // comes before the source is opened. The last case has dst as a real file and must succeed on
  // the same terminal.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"strip", src, "-"}, 1, refused},
      {{"strip", src, "-", "1", "2"}, 1, refused},
      {{"strip", dir.file("missing"), "-"}, 1, refused},
      {{"strip", src, dst}, 0, "strip " + src + ": 240 -> 80 байт (5 записей)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // startProgram is used directly because runTool would put a file, not the terminal, on
    // standard output.
    const pid_t pid =
        startProgram(MERKFIX_BIN, c.args, Sink{.fd = slave}, Sink{.path = dir.file("err")});
    ::close(slave);
    EXPECT_EQ(exitCode(waitFor(pid)), c.status);
    EXPECT_EQ(readFile(dir.file("err")), c.err);
    // Without O_NONBLOCK a read on a silent terminal could block the test. Bytes the tool had
    // written would still be waiting on the master side, so a result of 0 or -1 means there were
    // none.
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char byte;
    EXPECT_LE(::read(master, &byte, 1), 0) << "the terminal got output";
    ::close(master);
  }
}

TEST_F(StripTest, EmptySource) {
  writeFile(src, "");
  RunResult r = runTool({"strip", src, dst});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "strip " + src + ": 0 -> 0 байт (0 записей)\n");
  // readFile throws on a missing file, so this also checks that an empty dst was created.
  EXPECT_EQ(readFile(dst), "");
}

TEST_F(StripTest, LargeFileCrossesTheWriterBuffer) {
  // More than 16 MiB of output: the buffer is written out several times.
  const int n = (17 << 20) / 16 + 3;
  std::string big(static_cast<size_t>(n) * 48, '\0');
  // Each record starts with its own index, inside the 16 bytes that are kept; the rest stays zero.
  // With n = 1114115 the output is 17825840 bytes, just over 17 MiB.
  for (int i = 0; i < n; ++i) std::memcpy(&big[static_cast<size_t>(i) * 48], &i, sizeof i);
  writeFile(src, big);
  RunResult r = runTool({"strip", src, dst});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out = readFile(dst);
  // Has to stop the test on a mismatch, since the offsets below are computed from n and would run
  // past a shorter string.
  ASSERT_EQ(out.size(), static_cast<size_t>(n) * 16);
  for (int i : {0, 1, n / 2, n - 1}) {
    int v;
    std::memcpy(&v, &out[static_cast<size_t>(i) * 16], sizeof v);
    EXPECT_EQ(v, i);
  }
}

TEST_F(StripTest, RefusalsLeaveDstAsItWas) {
  const std::string n = std::to_string(5);
  // 49 is one byte more than a record. In the last case 1 + 9223372036854775807 does not fit a
  // signed 64-bit integer; a sum that wrapped to a negative number would look as if it were within
  // 5 records.
  struct Case {
    std::string name;
    std::string srcBytes;
    std::vector<std::string> range;
    std::string err;
  } cases[] = {
      {"size", std::string(49, 'x'), {}, ": размер 49 не кратен 48"},
      {"past end", full, {"5", "1"}, ": диапазон 5+1 вне 5 записей"},
      {"first beyond", full, {"6", "0"}, ": диапазон 6+0 вне 5 записей"},
      {"negative count", full, {"2", "-1"}, ": диапазон 2+-1 вне 5 записей"},
      {"sum overflows",
       full,
       {"1", "9223372036854775807"},
       ": диапазон 1+9223372036854775807 вне 5 записей"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(src, c.srcBytes);
    // Each refusal is tried with both kinds of output: failedWith checks that nothing was printed,
    // and the marker text in dst shows that the file was not truncated first.
    for (const std::string& out : {dst, std::string("-")}) {
      writeFile(dst, "keep me");
      std::vector<std::string> args = {"strip", src, out};
      args.insert(args.end(), c.range.begin(), c.range.end());
      EXPECT_TRUE(failedWith(runTool(args), "ERROR: " + src + c.err + "\n")) << out;
      EXPECT_EQ(readFile(dst), "keep me");
      EXPECT_EQ(readFile(src), c.srcBytes);
    }
  }
  // A refused source does not create a missing dst.
  writeFile(src, std::string(49, 'x'));
  ::unlink(dst.c_str());
  EXPECT_EQ(runTool({"strip", src, dst}).status, 1);
  EXPECT_FALSE(fileExists(dst));
}

TEST_F(StripTest, DstNamingSrcIsRefused) {
  // The aliases reach one file by an equal path, a different spelling, a second directory entry
  // and a symbolic link, so comparing path strings would catch only the first.
  ASSERT_EQ(::link(src.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink(src.c_str(), dir.file("soft").c_str()), 0);
  for (const std::string& alias :
       {src, dir.path() + "/./src48", dir.file("hard"), dir.file("soft")}) {
    SCOPED_TRACE(alias);
    EXPECT_TRUE(failedWith(runTool({"strip", src, alias}),
                           "ERROR: " + alias + ": тот же файл, что и " + src + "\n"));
    // Opening the alias with truncation would have emptied src, and the later aliases need it
    // intact as well.
    EXPECT_EQ(readFile(src), full);
  }
}

TEST_F(StripTest, UnwritableOutputs) {
  // Both of these fail when the output is opened. /dev/full below opens normally and fails only on
  // the write, so it covers the other error path.
  struct Case {
    std::string dst;
    std::string err;
  } cases[] = {
      {dir.file("no/such/dir"),
       "ERROR: open " + dir.file("no/such/dir") + ": No such file or directory\n"},
      {dir.path(), "ERROR: open " + dir.path() + ": Is a directory\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(failedWith(runTool({"strip", src, c.dst}), c.err));
  // Writing to a full device is reported, not ignored.
  EXPECT_TRUE(failedWith(runTool({"strip", src, "/dev/full"}),
                         "ERROR: write /dev/full: No space left on device\n"));
}

TEST_F(StripTest, SourceMustBeARegularFile) {
  EXPECT_TRUE(failedWith(runTool({"strip", dir.path(), dst}),
                         "ERROR: " + dir.path() + ": не обычный файл\n"));
  EXPECT_FALSE(fileExists(dst));
}

}  // namespace
}  // namespace merkfix::test
