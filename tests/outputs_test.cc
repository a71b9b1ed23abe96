// The outputs written under temporary names: nothing at an output path
// changes until the data is on the device, then each output is replaced
// whole, and a run that ends before leaves no temporary file behind.
#include "io/outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/temporaries.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// The names in dir, sorted, each temporary file shown as ".<name>.merkfix-*".
std::vector<std::string> names(const std::string& dir) {
  static const std::regex temporary(R"(\.(.+)\.merkfix-[A-Za-z0-9]{6})");
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::smatch m;
    if (std::regex_match(name, m, temporary)) {
      std::string shown(".");
      shown.append(m[1].str());
      shown.append(".merkfix-*");
      name = shown;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes bytes through an output's mapping, as refill does.
void fill(Output& out, const std::string& bytes) {
  ASSERT_EQ(out.file.view.size(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.file.view.begin());
}

struct Steps {
  static std::vector<std::string> seen;
  static std::string watched;  // a final path whose content each step records
  static void record(const char* step, const std::string& path) {
    seen.push_back(std::string(step) + " " + path + " [" + readFile(watched) + "]");
  }
};
std::vector<std::string> Steps::seen;
std::string Steps::watched;

TEST(Outputs, DataOnTheDeviceThenRenamesThenTheDirectory) {
  TempDir dir;
  const std::string a = dir.file("a48"), b = dir.file("b48");
  writeFile(a, "old a");
  std::vector<Output> outs;
  const std::string paths[] = {a, b};
  ASSERT_EQ(prepareOutputs(paths, 0644, {}, {}, &outs), "");
  // Until the renames the final paths are as they were.
  EXPECT_EQ(names(dir.path()),
            (std::vector<std::string>{".a48.merkfix-*", ".b48.merkfix-*", "a48"}));
  const uint64_t sizes[] = {6, 5};
  ASSERT_EQ(sizeOutputs(outs, sizes), "");
  fill(outs[0], "new a!");
  fill(outs[1], "new b");
  EXPECT_EQ(readFile(a), "old a");
  Steps::seen.clear();
  Steps::watched = a;
  setOutputStepHook(&Steps::record);
  EXPECT_EQ(replaceOutputs(outs), "");
  setOutputStepHook(nullptr);
  EXPECT_EQ(Steps::seen, (std::vector<std::string>{
                             "durable " + a + " [old a]",
                             "durable " + b + " [old a]",
                             "rename " + a + " [new a!]",
                             "rename " + b + " [new a!]",
                             "directory " + dir.path() + " [new a!]",
                         }));
  EXPECT_EQ(readFile(b), "new b");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a48", "b48"}));
}

TEST(Outputs, AFailedRunLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string a = dir.file("a48"), b = dir.file("b48");
  writeFile(a, "old a");
  const std::string paths[] = {a, b};
  {
    // A failure that unwinds (the fuzzing builds' die) drops the outputs.
    std::vector<Output> outs;
    ASSERT_EQ(prepareOutputs(paths, 0644, {}, {}, &outs), "");
    const uint64_t sizes[] = {48, 96};
    ASSERT_EQ(sizeOutputs(outs, sizes), "");
  }
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a48"});
  // die and the signal handlers remove them through the registry.
  std::vector<Output> outs;
  ASSERT_EQ(prepareOutputs(paths, 0644, {}, {}, &outs), "");
  removeTemporaries();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a48"});
  EXPECT_EQ(readFile(a), "old a");
}

TEST(Outputs, AnOutputMadeByAnotherProcessMeanwhileIsReplacedWhole) {
  // Between the checks and the rename another process creates the output:
  // it is replaced by the whole new file, never written into.
  TempDir dir;
  const std::string a = dir.file("a48");
  std::vector<Output> outs;
  ASSERT_EQ(prepareOutputs({&a, 1}, 0644, {}, {}, &outs), "");
  const uint64_t size = 3;
  ASSERT_EQ(sizeOutputs(outs, {&size, 1}), "");
  fill(outs[0], "new");
  writeFile(a, "someone else's longer file");
  EXPECT_EQ(replaceOutputs(outs), "");
  EXPECT_EQ(readFile(a), "new");
}

TEST(Outputs, LinksModesAndOwners) {
  TempDir dir;
  const std::string target = dir.file("target"), link = dir.file("link");
  writeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
  }
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink("sub/new", dangling.c_str()), 0);
  std::filesystem::create_directory(dir.file("sub"));
  const std::string paths[] = {link, dangling};
  std::vector<Output> outs;
  const mode_t mask = ::umask(022);
  ASSERT_EQ(prepareOutputs(paths, 0666, {}, {}, &outs), "");
  ::umask(mask);
  EXPECT_EQ(outs[1].final, dir.file("sub/new"));
  const uint64_t sizes[] = {3, 3};
  ASSERT_EQ(sizeOutputs(outs, sizes), "");
  fill(outs[0], "new");
  fill(outs[1], "abc");
  ASSERT_EQ(replaceOutputs(outs), "");
  // The links stay links; their targets hold the new files.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(dir.file("sub/new")), "abc");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  ASSERT_EQ(::stat(dir.file("sub/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask
}

TEST(Outputs, Refusals) {
  TempDir dir;
  writeFile(dir.file("in"), "input");
  const NamedFile input{*pathId(dir.file("in")), dir.file("in")};
  ASSERT_EQ(::symlink("in", dir.file("to-in").c_str()), 0);
  ASSERT_EQ(::symlink("later", dir.file("to-later").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    OutputOptions options;
    std::string err;  // a prefix of the error
  } cases[] = {
      {"an input by a link", {dir.file("to-in")}, {}, dir.file("to-in") + ": тот же файл, что и "},
      {"a new file by a link and by its name",
       {dir.file("to-later"), dir.file("later")},
       {},
       dir.file("later") + ": тот же файл, что и " + dir.file("to-later")},
      {"a directory", {dir.path()}, {}, "open " + dir.path() + ": Is a directory"},
      {"a missing directory",
       {dir.file("none/x")},
       {},
       "open " + dir.file("none/x") + ": No such file"},
      {"a device, not for streams", {"/dev/null"}, {}, "/dev/null: не обычный файл"},
      // No temporary file can be made there: the directory is named.
      {"a directory of /proc", {"/proc/self/merkfix-out"}, {}, "create temporary in /proc/self: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Output> outs;
    const Error err = prepareOutputs(c.paths, 0644, {&input, 1}, c.options, &outs);
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    outs.clear();
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"in", "to-in", "to-later"}));
  }
  if (::geteuid() != 0) {
    // Without root, a directory without write permission.
    const std::string ro = dir.file("ro");
    std::filesystem::create_directory(ro);
    writeFile(ro + "/out", "old");
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    const std::string out = ro + "/out";
    std::vector<Output> outs;
    EXPECT_EQ(prepareOutputs({&out, 1}, 0644, {}, {}, &outs),
              "create temporary in " + ro + ": Permission denied");
    ::chmod(ro.c_str(), 0755);
  }
  // A device for a stream is written in place.
  const std::string null = "/dev/null";
  std::vector<Output> outs;
  ASSERT_EQ(prepareOutputs({&null, 1}, 0644, {}, OutputOptions{.streamsInPlace = true}, &outs), "");
  EXPECT_TRUE(outs[0].temp.empty());
  EXPECT_EQ(replaceOutputs(outs), "");
}

}  // namespace
}  // namespace merkfix::test
