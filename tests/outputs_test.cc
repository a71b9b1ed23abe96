// The outputs written under temporary names: nothing at an output path
// changes until the data is on the device, then each output is replaced
// whole, and a run that ends before leaves no temporary file behind.
#include "io/outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/temporaries.h"
#include "io/fault_seam.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// A name in a directory as the tests show it: a temporary file (or an old
// output's hidden name) as ".<name>.merkfix-*".
std::string shownName(const std::string& name) {
  static const std::regex temporary(R"(\.(.+)\.merkfix-[A-Za-z0-9]{6})");
  std::smatch m;
  if (!std::regex_match(name, m, temporary)) return name;
  std::string shown(".");
  shown.append(m[1].str());
  shown.append(".merkfix-*");
  return shown;
}

// The names in dir, sorted, as shown by shownName.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(shownName(e.path().filename().string()));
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
  static std::string dir;      // and the directory whose names it records
  static void record(const char* step, const std::string& path) {
    std::string line = std::string(step) + " " + path + " [" + readFile(watched) + "]";
    for (const std::string& name : names(dir)) line += " " + name;
    seen.push_back(line);
  }
};
std::vector<std::string> Steps::seen;
std::string Steps::watched;
std::string Steps::dir;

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
  Steps::dir = dir.path();
  watchSeamSteps(&Steps::record);
  EXPECT_EQ(replaceOutputs(outs), "");
  watchSeamSteps(nullptr);
  // Until the last rename the old a48 keeps a hidden second name, and its
  // path holds a file at every moment.
  EXPECT_EQ(Steps::seen, (std::vector<std::string>{
                             "durable " + a + " [old a] .a48.merkfix-* .b48.merkfix-* a48",
                             "durable " + b + " [old a] .a48.merkfix-* .b48.merkfix-* a48",
                             "rename " + a + " [new a!] .a48.merkfix-* .b48.merkfix-* a48",
                             "rename " + b + " [new a!] .a48.merkfix-* a48 b48",
                             "directory " + dir.path() + " [new a!] a48 b48",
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
       dir.file("later") + ": тот же файл, что и " + dir.file("to-later") +
           ", а оба пути названы выходами"},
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

// The outputs change together: a rename that fails after another has been
// made gives that one its old file back. The failures are made through the
// fault seam; the directory is looked at once the outputs are gone, as a
// failed run's teardown leaves it.
void disarmSeam() {
  for (const SeamCall c :
       {SeamCall::kRename, SeamCall::kLink, SeamCall::kUnlink, SeamCall::kWriteBack}) {
    armSeam(c, 0, 0);
  }
}

// An error with each hidden name of an old file shown as "<old NAME>".
std::string shownHidden(const std::string& err) {
  static const std::regex hidden(R"([^ ]*/\.([^/ ]+)\.merkfix-[A-Za-z0-9]{6})");
  return std::regex_replace(err, hidden, "<old $1>");
}

TEST(Outputs, TheOutputsChangeTogether) {
  struct Arm {
    SeamCall call;
    int count;
    int err;
    int times = 1;
  };
  struct Case {
    std::string name;
    std::vector<std::string> outputs;  // names; an old file where it starts with 'o'
    std::vector<Arm> arms;
    std::string err;                 // with the output names for paths ("" for success)
    std::vector<std::string> after;  // the names in the directory, then each file's bytes
  };
  const std::string untouched = " (файлы по путям выходов не тронуты)";
  std::vector<Case> cases;
  // With an old first output: link 1 keeps it, rename 1 and 2 are the
  // outputs', rename 3 gives it back.
  for (const auto& [err, text] :
       std::vector<std::pair<int, std::string>>{{EPERM, "Operation not permitted"},
                                                {EIO, "Input/output error"},
                                                {ENOSPC, "No space left on device"},
                                                {EDQUOT, "Disk quota exceeded"}}) {
    cases.push_back({"the second rename fails: " + text,
                     {"oa", "ob"},
                     {{SeamCall::kRename, 2, err}},
                     "rename ob: " + text + untouched,
                     {"oa", "ob", "oa=old oa", "ob=old ob"}});
  }
  cases.push_back({"a rename cut short by a signal is made again",
                   {"oa", "ob"},
                   {{SeamCall::kRename, 2, EINTR}},
                   "",
                   {"oa", "ob", "oa=new oa", "ob=new ob"}});
  cases.push_back({"no old first output: the new one is removed again",
                   {"na", "ob"},
                   {{SeamCall::kRename, 2, EIO}},
                   "rename ob: Input/output error" + untouched,
                   {"ob", "ob=old ob"}});
  cases.push_back({"the first rename fails",
                   {"oa", "ob"},
                   {{SeamCall::kRename, 1, EIO}},
                   "rename oa: Input/output error" + untouched,
                   {"oa", "ob", "oa=old oa", "ob=old ob"}});
  // Links refused: rename 1 sets the old file aside, 2 and 3 are the
  // outputs', 4 puts the old file back.
  for (const int refusal : {EPERM, EMLINK, EOPNOTSUPP}) {
    cases.push_back({"links refused (" + std::to_string(refusal) + "), the second rename fails",
                     {"oa", "ob"},
                     {{SeamCall::kLink, 1, refusal}, {SeamCall::kRename, 3, EIO}},
                     "rename ob: Input/output error" + untouched,
                     {"oa", "ob", "oa=old oa", "ob=old ob"}});
  }
  cases.push_back({"links refused, and renaming aside too",
                   {"oa", "ob"},
                   {{SeamCall::kLink, 1, EPERM}, {SeamCall::kRename, 1, EPERM}},
                   "rename oa: Operation not permitted" + untouched,
                   {"oa", "ob", "oa=old oa", "ob=old ob"}});
  cases.push_back({"links refused, the first output's own rename fails",
                   {"oa", "ob"},
                   {{SeamCall::kLink, 1, EPERM}, {SeamCall::kRename, 2, EIO}},
                   "rename oa: Input/output error" + untouched,
                   {"oa", "ob", "oa=old oa", "ob=old ob"}});
  cases.push_back({"links refused, the run succeeds",
                   {"oa", "ob"},
                   {{SeamCall::kLink, 1, EPERM}},
                   "",
                   {"oa", "ob", "oa=new oa", "ob=new ob"}});
  // The way back fails: the old file stays under its hidden name, and the
  // message says where.
  cases.push_back(
      {"the old file cannot be put back",
       {"oa", "ob"},
       {{SeamCall::kRename, 2, EIO, 2}},
       "rename ob: Input/output error; oa: старый файл не возвращён (rename <old oa>: "
       "Input/output error), он сохранён как <old oa>",
       {".oa.merkfix-*", "oa", "ob", ".oa.merkfix-*=old oa", "oa=new oa", "ob=old ob"}});
  // The first removal is of the second name that ob's old file took.
  cases.push_back({"the new file without an old one cannot be removed",
                   {"na", "ob"},
                   {{SeamCall::kRename, 2, EIO}, {SeamCall::kUnlink, 2, EIO}},
                   "rename ob: Input/output error; na: новый файл не удалён (unlink na: "
                   "Input/output error)",
                   {"na", "ob", "na=new na", "ob=old ob"}});
  cases.push_back(
      {"the old file's hidden name cannot be removed after the renames",
       {"oa", "ob"},
       {{SeamCall::kUnlink, 1, EIO}},
       "unlink <old oa>: Input/output error",
       {".oa.merkfix-*", "oa", "ob", ".oa.merkfix-*=old oa", "oa=new oa", "ob=new ob"}});
  // Three outputs: the third fails, the two before go back, the last first.
  cases.push_back({"the third of three renames fails",
                   {"oa", "nb", "oc"},
                   {{SeamCall::kRename, 3, EIO}},
                   "rename oc: Input/output error" + untouched,
                   {"oa", "oc", "oa=old oa", "oc=old oc"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> paths;
    for (const std::string& o : c.outputs) {
      paths.push_back(dir.file(o));
      if (o[0] == 'o') writeFile(dir.file(o), "old " + o);
    }
    Error err;
    {
      std::vector<Output> outs;
      ASSERT_EQ(prepareOutputs(paths, 0644, {}, {}, &outs), "");
      std::vector<uint64_t> sizes;
      for (const std::string& o : c.outputs) sizes.push_back(4 + o.size());
      ASSERT_EQ(sizeOutputs(outs, sizes), "");
      for (size_t i = 0; i < outs.size(); ++i) fill(outs[i], "new " + c.outputs[i]);
      for (const Arm& a : c.arms) armSeam(a.call, a.count, a.err, nullptr, a.times);
      err = replaceOutputs(outs);
      disarmSeam();
    }
    std::string expected = c.err;
    for (const std::string& o : c.outputs) {
      expected = std::regex_replace(expected, std::regex("\\b" + o + "\\b"), dir.file(o));
    }
    // The hidden names' directory is the outputs'.
    EXPECT_EQ(shownHidden(err),
              std::regex_replace(expected, std::regex("<old " + dir.path() + "/"), "<old "));
    std::vector<std::string> seen = names(dir.path()), bytes;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string shown = shownName(e.path().filename().string());
      shown.append("=");
      shown.append(readFile(e.path().string()));
      bytes.push_back(shown);
    }
    std::sort(bytes.begin(), bytes.end());
    seen.insert(seen.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(seen, c.after);
  }
}

}  // namespace
}  // namespace merkfix::test
