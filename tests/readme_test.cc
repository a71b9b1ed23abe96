// The README's examples as a user runs them: every block of commands that
// begin with "$ " is run in turn on the demo's trees, and what each prints
// (standard output and standard error as a terminal shows them together) is
// what the README shows, with times and machine-dependent counts masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

struct Example {
  std::string command;
  std::string output;
  int line = 0;  // of the command in the README
};

// The commands of the README's example blocks, each with the lines shown
// after it; a command ending in a backslash goes on on the next line.
std::vector<Example> examplesOf(const std::string& readme) {
  std::vector<Example> out;
  std::istringstream lines(readme);
  bool inBlock = false, example = false, continued = false;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      example = false;
      continue;
    }
    if (!inBlock) continue;
    if (continued) {
      out.back().command += "\n" + line;
      continued = !line.empty() && line.back() == '\\';
      continue;
    }
    if (line.rfind("$ ", 0) == 0) {
      example = true;
      out.push_back(Example{line.substr(2), "", number});
      continued = !line.empty() && line.back() == '\\';
    } else if (example) {
      out.back().output += line + "\n";
    }
  }
  return out;
}

// Seconds, worker counts, the cut that depends on them, and the records diff
// reads on several threads.
std::string masked(const std::string& text) {
  static const std::pair<std::regex, const char*> masks[] = {
      {std::regex("[0-9]+\\.[0-9][0-9]s"), "#.##s"},
      {std::regex("[0-9]+ потоков"), "# потоков"},
      {std::regex("поддеревьев [0-9]+, хребет [0-9]+"), "поддеревьев #, хребет #"},
      {std::regex("прочитано записей [0-9]+"), "прочитано записей #"},
  };
  std::string out = text;
  for (const auto& [pattern, mask] : masks) out = std::regex_replace(out, pattern, mask);
  return out;
}

TEST(Readme, ExamplesPrintWhatTheReadmeShows) {
  const std::filesystem::path source =
      std::filesystem::path(MERKFIX_FIXTURES).parent_path().parent_path();
  const std::vector<Example> examples = examplesOf(readFile(source / "README.md"));
  ASSERT_GT(examples.size(), 10u);

  // The demo's trees, made by the demo itself with this build's programs.
  TempDir dir;
  const std::string bin = std::filesystem::path(MERKFIX_BIN).parent_path().string();
  const RunResult demo =
      runProgram(MERKFIX_ENV, {"bash", (source / "tools/demo.sh").string(), bin, dir.path()});
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  // The examples that read the source tree's test files find them here.
  std::filesystem::create_directory_symlink(source / "tests", dir.file("tests"));

  const std::string path = "PATH=" + bin + ":" + std::string(::getenv("PATH"));
  for (const Example& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": " + e.command);
    const RunResult r = runProgram(
        MERKFIX_ENV, {"-C", dir.path(), path, "bash", "-c", "{ " + e.command + "\n} 2>&1"});
    EXPECT_EQ(masked(r.out), masked(e.output));
  }
}

}  // namespace
}  // namespace merkfix::test
