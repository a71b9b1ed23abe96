// What make install and make package put in place: the tool and a manual
// page that renders without a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "hash/sha256.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// Whether a program of this name is on the PATH.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(ManPage, RendersWithoutWarnings) {
  if (!onPath("man")) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
  // The page quotes the tool's Russian messages: it is rendered for a UTF-8
  // terminal, as its readers have.
  RunResult r = runProgram(
      MERKFIX_ENV, {"LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "-l", "--warnings", MERKFIX_MAN_PAGE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("merkfix refill nodes16 leaves16 kvs outNodes48 outLeaves48"),
            std::string::npos);
}

TEST(ManPage, NamesTheProjectVersion) {
  const std::string page = readFile(MERKFIX_MAN_PAGE);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex("\n\\.TH MERKFIX 1 [0-9]+ \"merkfix ([^\"]*)\"")));
  EXPECT_EQ(m[1].str(), MERKFIX_VERSION);
}

// make install stages the tool, the compressed manual page, the copyright
// file naming the licence and the compressed changelog; make uninstall then
// leaves the staging folder as empty as it was.
TEST(Install, StagesTheToolAndItsPagesAndUninstallRemovesThem) {
  TempDir stage;
  RunResult r = runProgram(MERKFIX_ENV, {"DESTDIR=" + stage.path(), MERKFIX_CMAKE, "--install",
                                         MERKFIX_BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string tool = stage.file("usr/bin/merkfix");
  struct stat st;
  ASSERT_EQ(::stat(tool.c_str(), &st), 0) << r.out;
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(runProgram(tool, {"--version"}).out,
            "merkfix " MERKFIX_VERSION " (sha256: " + std::string(sha256KernelName()) + ")\n");
  const RunResult man =
      runProgram(MERKFIX_ENV, {"gzip", "-dc", stage.file("usr/share/man/man1/merkfix.1.gz")});
  EXPECT_EQ(man.status, 0) << man.err;
  EXPECT_TRUE(man.out == readFile(MERKFIX_MAN_PAGE));
  const RunResult changelog =
      runProgram(MERKFIX_ENV, {"gzip", "-dc", stage.file("usr/share/doc/merkfix/changelog.gz")});
  EXPECT_EQ(changelog.out.rfind("merkfix (" MERKFIX_VERSION ") ", 0), 0u) << changelog.out;
  EXPECT_NE(readFile(stage.file("usr/share/doc/merkfix/copyright")).find("License: Apache-2.0"),
            std::string::npos);

  r = runProgram(MERKFIX_ENV,
                 {"bash", MERKFIX_UNINSTALL,
                  std::string(MERKFIX_BUILD_DIR) + "/install_manifest.txt", stage.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = runProgram(MERKFIX_ENV, {"find", stage.path(), "-mindepth", "1"});
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace merkfix::test
