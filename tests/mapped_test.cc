// Whole-file mappings: empty files, truncation, zeroed outputs, refusals, and
// files cut short under a mapping.
#include "io/mapped.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "app/mapping.h"
#include "io/map_faults.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

TEST(Mapped, EmptyInputHasEmptyViewAndOpenFile) {
  TempDir dir;
  writeFile(dir.file("e"), "");
  MappedInput f = mapInput(dir.file("e"));
  EXPECT_TRUE(f.view.empty());
  EXPECT_GE(f.fd.get(), 0);
  release(f);
  EXPECT_EQ(f.fd.get(), -1);
}

TEST(Mapped, OutputDiscardsOldContentAndReadsZero) {
  TempDir dir;
  const std::string p = dir.file("out");
  for (uint64_t size : {uint64_t{0}, uint64_t{3}, uint64_t{10000}}) {
    SCOPED_TRACE(size);
    writeFile(p, std::string(5000, 'x'));
    MappedOutput f = mapOutput(p, size);
    ASSERT_EQ(f.view.size(), size);
    for (uint8_t b : f.view) ASSERT_EQ(b, 0);
    if (size > 0) f.view[size - 1] = 'z';
    release(f, true);
    std::string expect(size, '\0');
    if (size > 0) expect[size - 1] = 'z';
    EXPECT_EQ(readFile(p), expect);
  }
}

// The kilobytes of files that this process maps into its page tables.
int64_t mappedFileKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  int64_t kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      kib += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return kib;
}

// The pages of an input and of a written output, the last one partial, leave
// the page tables on several threads, beside an empty view; the data stays:
// the input reads the same, and the output written back afterwards holds
// every byte written before.
TEST(Mapped, PagesLeaveThePageTablesAndTheDataStays) {
  TempDir dir;
  const uint64_t size = (uint64_t{40} << 20) + 1000;
  std::string pattern(size, '\0');
  for (uint64_t i = 0; i < size; ++i) pattern[i] = static_cast<char>(i * 131 + i / 4096);
  writeFile(dir.file("in"), pattern);
  writeFile(dir.file("empty"), "");
  MappedInput in = mapInput(dir.file("in"));
  MappedInput empty = mapInput(dir.file("empty"));
  MappedOutput out = mapOutput(dir.file("out"), size);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < size; i += 512) sum += in.view[i];
  std::copy(pattern.begin(), pattern.end(), out.view.begin());
  const int64_t before = mappedFileKiB();
  const Bytes views[] = {in.view, empty.view, out.view};
  leavePageTables(views, 3);
  const int64_t after = mappedFileKiB();
  // (qemu-user may keep its own mapping of the pages whatever the advice.)
  if (!kUnderEmulator) {
    EXPECT_GE(before - after, static_cast<int64_t>(2 * (size >> 10) * 9 / 10))
        << before << " " << after;
  }
  uint64_t again = 0;
  for (uint64_t i = 0; i < size; i += 512) again += in.view[i];
  EXPECT_EQ(again, sum);
  release(out, true);
  EXPECT_TRUE(readFile(dir.file("out")) == pattern);
  release(empty);
  release(in);
}

TEST(Mapped, OutputThatIsAnInputIsRefusedUntouched) {
  TempDir dir;
  const std::string in = dir.file("in");
  writeFile(in, "records");
  ASSERT_EQ(::symlink(in.c_str(), dir.file("link").c_str()), 0);
  MappedInput input = mapInput(in);
  NamedFile forbidden[] = {{input.id, in}};
  EXPECT_EXIT(mapOutput(dir.file("link"), 48, forbidden), ::testing::ExitedWithCode(1),
              "ERROR: .*/link: тот же файл, что и .*/in\n");
  EXPECT_EQ(readFile(in), "records");
  release(input);
}

TEST(Mapped, FailuresNameOperationAndPath) {
  TempDir dir;
  EXPECT_EXIT(mapInput(dir.file("missing")), ::testing::ExitedWithCode(1),
              "^ERROR: open .*/missing: No such file or directory\n$");
  EXPECT_EXIT(mapInput(dir.path()), ::testing::ExitedWithCode(1), "не обычный файл");
  EXPECT_EXIT(mapInput("/dev/null"), ::testing::ExitedWithCode(1),
              "ERROR: /dev/null: не обычный файл");
  EXPECT_EXIT(mapOutput(dir.file("no/dir"), 48), ::testing::ExitedWithCode(1),
              "ERROR: open .*/no/dir: No such file or directory");
  EXPECT_EXIT(mapOutput(dir.path(), 48), ::testing::ExitedWithCode(1),
              "ERROR: open .*: Is a directory");
}

TEST(Mapped, FileCutShortUnderTheMappingIsAnErrorNamingIt) {
  // Another process cuts the file to one page; the run then touches the
  // third. Without the handler the process dies of SIGBUS with no message.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    bool output;    // written through mmapRW, else read through mmapRO
    bool onWorker;  // touched by another thread than the main one
  } cases[] = {
      {"input read on the main thread", false, false},
      {"input read by a worker", false, true},
      {"output written by a worker", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(3 * page, 'x'));
    writeFile(dir.file("other"), std::string(3 * page, 'y'));
    EXPECT_EXIT(
        {
          catchMapFaults();
          MappedInput other = mapInput(dir.file("other"));  // held, and not to be named
          auto cutAndTouch = [&](auto& f, auto touch) {
            if (::truncate(path.c_str(), static_cast<off_t>(page)) != 0) std::exit(2);
            if (c.onWorker) {
              std::thread(touch, f.view.data() + 2 * page).join();
            } else {
              touch(f.view.data() + 2 * page);
            }
          };
          if (c.output) {
            MappedOutput f = mapOutput(path, 3 * page);
            cutAndTouch(f, [](volatile uint8_t* p) { *p = 1; });
          } else {
            MappedInput f = mapInput(path);
            cutAndTouch(f, [](const volatile uint8_t* p) { (void)*p; });
          }
          std::exit(3);
        },
        ::testing::ExitedWithCode(1),
        "^ERROR: " + path + ": файл изменился во время работы или недоступен\n$");
  }
}

}  // namespace
}  // namespace merkfix::test
