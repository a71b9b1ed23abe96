// What make install and make package put in place: the tool, and a manual
// page that renders without a warning or a stray font escape and lists
// every message of the tool's sources under DIAGNOSTICS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The page as man shows it on a UTF-8 terminal of width columns, as plain
// text; empty (after the reason) when man is missing.
std::string rendered(int width) {
  RunResult r = runProgram(MERKFIX_ENV, {"LC_ALL=C.UTF-8", "MANWIDTH=" + std::to_string(width),
                                         "man", "-l", MERKFIX_MAN_PAGE});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A font escape that the formatter did not take leaves its letters in the
// text: a backslash, "fB"/"fI"/"fP"/"fR" against a word, or a word wrapped
// in a font's letters as "IkeyP". The lines of diff read as the tool prints
// them.
TEST(ManPage, RendersWithoutFontEscapesInTheText) {
  if (!onPath("man")) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
  const std::string text = rendered(80);
  ASSERT_FALSE(text.empty());
  static const std::regex leftover(R"(\\|(^|[^A-Za-z])f[BIPR]\w|\b[BI][a-z]+[PR]\b)");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    EXPECT_FALSE(std::regex_search(line, leftover)) << "line " << number << ": " << line;
  }
  for (const char* line :
       {"\n       merkfix verify nodes48 leaves48 kvs [snapdir tree]\n",
        "\n              - key  only in the first tree;\n",
        "\n              + key  only in the second tree;\n", "\n              ~ key  in both,"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  for (const char* section :
       {"\nDIAGNOSTICS\n", "\nSEE ALSO\n", "\nREPORTING BUGS\n", "\nAUTHOR\n", "\nEXIT STATUS\n"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section;
  }
}

// The string literals of C++ source, each run of adjacent literals joined
// (a PRI... macro between two of them joined as the conversion it makes),
// with the code just before the run. Comments and character literals are
// skipped.
struct SourceText {
  std::string text;
  std::string before;
};

std::vector<SourceText> literalsOf(const std::string& code) {
  std::vector<SourceText> out;
  size_t i = 0;
  size_t codeStart = 0;  // where the code since the last literal run starts
  const auto readLiteral = [&](size_t at, std::string* text) {
    size_t j = at + 1;
    for (; j < code.size() && code[j] != '"'; ++j) {
      if (code[j] != '\\') {
        *text += code[j];
        continue;
      }
      const char e = code[++j];
      *text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    return j + 1;
  };
  while (i < code.size()) {
    const char c = code[i];
    if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
      if (i == std::string::npos) break;
    } else if (code.compare(i, 2, "/*") == 0) {
      i = code.find("*/", i) + 2;
    } else if (c == '\'') {
      i += code[i + 1] == '\\' ? 4 : 3;
      while (i < code.size() && code[i - 1] != '\'') ++i;
    } else if (c == '"') {
      SourceText lit;
      const size_t from = i > codeStart + 40 ? i - 40 : codeStart;
      lit.before = code.substr(from, i - from);
      size_t j = readLiteral(i, &lit.text);
      // Adjacent literals, with at most a PRI... macro between them.
      while (true) {
        size_t k = j;
        while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
        std::string macro;
        if (code.compare(k, 3, "PRI") == 0) {
          while (k < code.size() && std::isalnum(static_cast<unsigned char>(code[k])))
            macro += code[k++];
          while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
        }
        if (k >= code.size() || code[k] != '"') {
          if (macro.size() > 3) lit.text += macro[3];
          break;
        }
        if (macro.size() > 3) lit.text += macro[3];
        j = readLiteral(k, &lit.text);
      }
      out.push_back(lit);
      i = codeStart = j;
    } else {
      ++i;
    }
  }
  return out;
}

bool hasCyrillic(std::string_view s) {
  // The Cyrillic letters of UTF-8 begin with the bytes D0 to D3.
  for (unsigned char c : s) {
    if (c >= 0xd0 && c <= 0xd3) return true;
  }
  return false;
}

// A message text of the sources as a pattern over the rendered page with its
// blanks collapsed: each printf conversion stands for a word of the page (a
// placeholder such as path or N), each run of blanks for one blank.
std::regex patternOf(std::string_view part) {
  static const std::regex conversion("%[-+ #0-9.*]*(hh|h|ll|l|z|j|t)?[diouxXfFeEgGcsp]");
  std::string pattern;
  std::string text(part);
  std::smatch m;
  const auto escaped = [](std::string_view plain) {
    std::string out;
    bool blank = false;
    for (char c : plain) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        blank = true;
        continue;
      }
      if (blank) out += " +";
      blank = false;
      if (std::strchr(R"(\^$.|?*+()[]{}-/)", c) != nullptr) out += '\\';
      out += c;
    }
    if (blank) out += " +";
    return out;
  };
  while (std::regex_search(text, m, conversion)) {
    pattern += escaped(std::string(m.prefix()));
    pattern += R"(\S*)";
    text = m.suffix();
  }
  pattern += escaped(text);
  // "%%" is a percent sign.
  return std::regex(std::regex_replace(pattern, std::regex("%%"), "%"));
}

std::string collapsed(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Every message the tool's sources can print is listed under DIAGNOSTICS:
// each string literal with Russian text (every ERROR message is), each
// operation named to sysError, each reason of a worker's failure and of an
// operand's conversion. The texts of result lines (a mode's summary, the
// progress line and its phases) need only appear somewhere in the page.
TEST(ManPage, DiagnosticsListEveryMessageOfTheSources) {
  if (!onPath("man")) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
  const std::string page = rendered(4000);
  const size_t start = page.find("\nDIAGNOSTICS\n");
  ASSERT_NE(start, std::string::npos);
  std::smatch next;
  const std::string rest = page.substr(start + 13);
  const size_t end = std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]+\n"))
                         ? static_cast<size_t>(next.position(0))
                         : rest.size();
  const std::string diagnostics = collapsed(rest.substr(0, end));
  const std::string whole = collapsed(page);

  const std::filesystem::path src =
      std::filesystem::path(MERKFIX_MAN_PAGE).parent_path().parent_path() / "src";
  static const std::regex resultLine(R"(^(refill|verify|diff|strip %s): | %d%% )");
  int messages = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    for (const SourceText& lit : literalsOf(readFile(entry.path().string()))) {
      const std::string before = std::regex_replace(lit.before, std::regex(R"(\s+$)"), "");
      const auto endsWith = [&](std::string_view tail) { return before.ends_with(tail); };
      const bool phase = endsWith("phase(");
      const bool named = endsWith("sysError(") || endsWith("failure(") || endsWith("fail(");
      if (!phase && !named && !hasCyrillic(lit.text)) continue;
      const bool result = phase || std::regex_search(lit.text, resultLine);
      std::string text = lit.text;
      if (text.rfind("ERROR: ", 0) == 0) text = text.substr(7);
      std::istringstream parts(text);
      for (std::string part; std::getline(parts, part);) {
        part = std::regex_replace(part, std::regex(R"(^\s+|\s+$)"), "");
        if (part.empty()) continue;
        ++messages;
        const std::string& where = result ? whole : diagnostics;
        EXPECT_TRUE(std::regex_search(where, patternOf(part)))
            << entry.path().filename().string() << ": \"" << part << "\" is missing from "
            << (result ? "the manual page" : "DIAGNOSTICS in the manual page");
      }
    }
  }
  // The sources' messages were found at all.
  EXPECT_GT(messages, 50);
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
// leaves the staging folder as empty as it was. Installs under two DESTDIRs
// (with two prefixes) are each undone by the uninstall of their DESTDIR, in
// either order: each keeps its own record of what it put there.
TEST(Install, StagesTheToolAndItsPagesAndUninstallRemovesThem) {
  TempDir stage, other;
  const std::string manifest = std::string(MERKFIX_BUILD_DIR) + "/install_manifest.txt";
  // What make install runs.
  const auto install = [&](const std::string& destdir, const std::string& prefix) {
    RunResult r = runProgram(MERKFIX_ENV, {"DESTDIR=" + destdir, MERKFIX_CMAKE, "--install",
                                           MERKFIX_BUILD_DIR, "--prefix", prefix});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = runProgram(MERKFIX_ENV, {"bash", MERKFIX_UNINSTALL, "--record", manifest, destdir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  const auto uninstall = [&](const std::string& destdir) {
    return runProgram(MERKFIX_ENV, {"bash", MERKFIX_UNINSTALL, manifest, destdir});
  };
  const auto left = [](const TempDir& dir) {
    return runProgram(MERKFIX_ENV, {"find", dir.path(), "-mindepth", "1"}).out;
  };
  install(stage.path(), "/usr");
  const std::string tool = stage.file("usr/bin/merkfix");
  struct stat st;
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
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

  install(other.path(), "/opt/merkfix");
  ASSERT_TRUE(fileExists(other.file("opt/merkfix/bin/merkfix")));
  for (const TempDir* first : {&stage, &other}) {
    const TempDir* second = first == &stage ? &other : &stage;
    SCOPED_TRACE(first == &stage ? "the first install undone first" : "the last undone first");
    if (first == &other) {
      install(stage.path(), "/usr");
      install(other.path(), "/opt/merkfix");
    }
    RunResult r = uninstall(first->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(left(*first), "");
    EXPECT_NE(left(*second), "");
    r = uninstall(second->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(left(*second), "");
  }
  // Each record goes with its files; the bare manifest of the last install
  // stays, for a cmake --install without a record.
  const RunResult again = uninstall(stage.path());
  EXPECT_EQ(again.status, 0) << again.err;
}

// The package's description names every mode that the help lists.
TEST(Install, PackageDescriptionNamesEveryMode) {
  const std::string cmake = readFile(
      (std::filesystem::path(MERKFIX_MAN_PAGE).parent_path().parent_path() / "cmake/install.cmake")
          .string());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(cmake, m, std::regex("set\\(CPACK_PACKAGE_DESCRIPTION\\s+\"([^\"]*)\"")));
  const std::string description = m[1].str();
  const std::string help = runTool({"--help"}).out;
  static const std::regex modeLine("\n  ([a-z]+) [<[]");
  int modes = 0;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), modeLine);
       it != std::sregex_iterator(); ++it) {
    ++modes;
    const std::string mode = (*it)[1].str();
    EXPECT_TRUE(std::regex_search(description, std::regex("\\b" + mode + "\\b"))) << mode;
  }
  EXPECT_GE(modes, 8);
}

}  // namespace
}  // namespace merkfix::test
