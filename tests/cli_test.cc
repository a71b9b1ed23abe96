// The command line as users run it: usage, mode words, operand conversion.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

const std::string kUsage =
    "usage: merkfix strip <src48> <dst16|-> [fromRec count] | refill <nodes16> <leaves16> <kvs> "
    "<outNodes48> <outLeaves48> | roots <snapdir> | walver <segment>\n";

TEST(Cli, UsageAndUnknownModes) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, kUsage},
      {{"Strip", "a", "b"}, "unknown mode Strip\n"},  // case-sensitive
      {{""}, "unknown mode \n"},
      {{"stripx"}, "unknown mode stripx\n"},
      // Only the exact help and version words are taken.
      {{"help"}, "unknown mode help\n"},
      {{"-help"}, "unknown mode -help\n"},
      {{"--HELP"}, "unknown mode --HELP\n"},
      {{"-v"}, "unknown mode -v\n"},
      {{"--versio"}, "unknown mode --versio\n"},
      {{"-hV"}, "unknown mode -hV\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A mode given operands it cannot take prints its own usage line on standard
// error, status 2, touching no file; MODE --help (or -h) prints its help on
// standard output, status 0, whatever follows.
TEST(Cli, EachModeHasItsUsageAndHelp) {
  const struct {
    std::vector<std::string> tooFew;
    std::string usage;
  } modes[] = {
      {{"strip", "a"}, "usage: merkfix strip <src48> <dst16|-> [fromRec count]\n"},
      {{"refill", "a", "b", "c", "d"},
       "usage: merkfix refill <nodes16> <leaves16> <kvs> <outNodes48> <outLeaves48>\n"},
      {{"verify", "a", "b"},
       "usage: merkfix verify <nodes48> <leaves48> <kvs> [<snapdir> <tree>]\n"},
      // A snapshot directory without the tree's name.
      {{"verify", "a", "b", "c", "d"},
       "usage: merkfix verify <nodes48> <leaves48> <kvs> [<snapdir> <tree>]\n"},
      {{"diff", "a", "b", "c", "d", "e"},
       "usage: merkfix diff [--values] [--json] <nodes48> <leaves48> <kvs> <nodes48> <leaves48> "
       "<kvs>\n"},
      {{"get", "a", "b", "c"}, "usage: merkfix get <nodes48> <leaves48> <kvs> <key>...\n"},
      {{"roots"}, "usage: merkfix roots <snapdir>\n"},
      {{"walver"}, "usage: merkfix walver <segment>\n"},
  };
  const RunResult all = runTool({"--help"});
  for (const auto& m : modes) {
    const std::string& mode = m.tooFew[0];
    SCOPED_TRACE(mode + " with " + std::to_string(m.tooFew.size() - 1));
    RunResult r = runTool(m.tooFew);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, m.usage);
    r = runTool({mode});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, m.usage);

    const RunResult help = runTool({mode, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind(m.usage, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\nFull documentation: man merkfix\n"), std::string::npos);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{mode, "-h"}, {mode, "--help", "x", "y", "z", "w", "v", "u"}}) {
      const RunResult same = runTool(args);
      EXPECT_EQ(same.status, 0);
      EXPECT_EQ(same.out, help.out);
    }
    // The help of every mode lists this one with the same operands.
    EXPECT_NE(all.out.find("\n  " + m.usage.substr(std::string("usage: merkfix ").size())),
              std::string::npos);
  }
  // Only the first operand asks for help: later, it is an operand.
  EXPECT_TRUE(failedWith(runTool({"roots", "x", "--help"}),
                         "ERROR: open x/__metadata: No such file or directory\n"));
}

TEST(Cli, HelpAndVersion) {
  const RunResult help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Every mode with the operands the usage line gives it, and where to read more.
  for (const char* line :
       {"\n  strip <src48> <dst16|-> [fromRec count]\n",
        "\n  refill <nodes16> <leaves16> <kvs> <outNodes48> <outLeaves48>\n",
        "\n  verify <nodes48> <leaves48> <kvs> [<snapdir> <tree>]\n", "\n  roots <snapdir>\n",
        "\n  walver <segment>\n", "\n  -h, --help ", "\n  -V, --version ", "man merkfix\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  // The version, then the kernels this CPU runs (the tool picks them as the
  // test process did).
  const std::string version =
      "merkfix " MERKFIX_VERSION " (sha256: " + std::string(sha256KernelName()) + ")\n";
  EXPECT_TRUE(std::regex_match(
      version, std::regex("merkfix [0-9]+\\.[0-9]+\\.[0-9]+ \\(sha256: [a-z0-9+]+\\)\n")));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, help.out},
      {{"-h"}, help.out},
      {{"--help", "strip", "a"}, help.out},  // operands are ignored, as for any mode
      {{"--version"}, version},
      {{"-V"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, RangeOperandsAreConvertedBeforeAnyFile) {
  // Both operands are converted first, then fromRec's error wins over count's.
  // The files do not exist: a conversion error must come before opening them.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"strip", "a", "b", "x", "5"}, "ERROR: parsing \"x\": invalid syntax\n"},
      {{"strip", "a", "b", "5", "x"}, "ERROR: parsing \"x\": invalid syntax\n"},
      {{"strip", "a", "b", "y", "x"}, "ERROR: parsing \"y\": invalid syntax\n"},
      {{"strip", "a", "b", "1", "99999999999999999999"},
       "ERROR: parsing \"99999999999999999999\": value out of range\n"},
      {{"strip", "a", "b", "0x1", "1"}, "ERROR: parsing \"0x1\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(failedWith(runTool(c.args), c.err)) << c.args[3] << " " << c.args[4];
  }
}

TEST(Cli, MissingInputNamesOperationAndPath) {
  TempDir dir;
  EXPECT_TRUE(failedWith(runTool({"strip", dir.file("missing"), dir.file("out")}),
                         "ERROR: open " + dir.file("missing") + ": No such file or directory\n"));
  EXPECT_FALSE(fileExists(dir.file("out")));
}

}  // namespace
}  // namespace merkfix::test
