// The include check on small source trees of its own: each fault it is there
// to find makes it fail and names the files, and a tree without one passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

struct File {
  const char* path;  // under src/
  const char* text;
};

RunResult checkTree(const TempDir& dir, const std::vector<File>& files) {
  for (const char* folder : {"base", "io", "tree", "app"}) {
    runProgram(MERKFIX_ENV, {"mkdir", "-p", dir.file("src/") + folder});
  }
  for (const File& f : files) writeFile(dir.file("src/") + f.path, f.text);
  return runProgram(MERKFIX_ENV, {"bash", MERKFIX_CHECK_LAYERS, dir.path()});
}

TEST(LayerCheck, FindsEachFaultAndNamesIt) {
  // A tree that passes: every include goes down a layer or within a unit,
  // and die is the modes' alone.
  const std::vector<File> good = {
      {"base/die.h", "#pragma once\n"},
      {"base/die.cc", "#include \"base/die.h\"\n"},
      {"io/a.h", "#pragma once\n"},
      {"io/a.cc", "#include \"io/a.h\"\n"},
      {"tree/b.h", "#pragma once\n#include \"io/a.h\"\n"},
      {"tree/b.cc", "#include \"tree/b.h\"\n#include \"tree/c.h\"\n"},
      {"tree/c.h", "#pragma once\n"},
      {"app/m.cc", "#include \"base/die.h\"\n#include \"tree/b.h\"\n"},
  };
  struct Case {
    const char* name;
    std::vector<File> extra;  // added to the good tree, or replacing a file of it
    std::vector<std::string> named;
  } cases[] = {
      {"a good tree", {}, {}},
      {"a layer above",
       {{"io/a.cc", "#include \"io/a.h\"\n#include \"tree/c.h\"\n"}},
       {"io/a.cc includes \"tree/c.h\": io may not depend on tree"}},
      {"die below the modes",
       {{"tree/c.cc", "#include \"tree/c.h\"\n#include \"base/die.h\"\n"}},
       {"tree/c.cc includes \"base/die.h\""}},
      // b's source includes c, and c's source includes b's header: a cycle
      // between units, though no header includes itself.
      {"two units in a cycle",
       {{"tree/c.cc", "#include \"tree/c.h\"\n#include \"tree/b.h\"\n"}},
       {"in a cycle", "tree/b", "tree/c"}},
      {"three units in a cycle",
       {{"tree/c.h", "#pragma once\n#include \"tree/d.h\"\n"},
        {"tree/d.h", "#pragma once\n#include \"tree/b.h\"\n"}},
       {"in a cycle", "tree/b", "tree/c", "tree/d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<File> files = good;
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    const RunResult r = checkTree(dir, files);
    EXPECT_EQ(r.status, c.named.empty() ? 0 : 1) << r.out;
    for (const std::string& n : c.named) {
      EXPECT_NE(r.out.find(n), std::string::npos) << n << " in:\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace merkfix::test
