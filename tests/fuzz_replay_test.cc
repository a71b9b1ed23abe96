// Replays the committed fuzz corpora (seeds and every minimised finding)
// against the built binary, each input decoded as its fuzz target decodes it
// (the refill corpus through verify as well, the diff corpus as two trees): the run ends with
// status 0 or 1 (2 only for command-line misuse), never a signal; status 1 comes with an ERROR
// line; the input files are unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz/fuzz_input.h"
#include "testutil.h"

namespace merkfix::test {
namespace {

// The committed inputs of one target, in name order.
std::vector<std::filesystem::path> corpus(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(MERKFIX_FIXTURES) + "/fuzz/" + target)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

fuzz::Input bytesOf(const std::string& s) {
  return fuzz::Input(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Status 0 or 1, and on 1 an ERROR line as the last line of standard error
// (or before the one line that says refill was given full-record files). A
// mode that answers a question (diff) ends with 0 or 1 and no ERROR line, or
// with 2 and its ERROR line.
void expectOrderlyEnd(const RunResult& r, bool answers = false) {
  const int failed = answers ? 2 : 1;
  ASSERT_TRUE(r.status == 0 || r.status == 1 || (answers && r.status == 2))
      << "status " << r.status << "\n"
      << r.err;
  if (answers && r.status != failed) {
    EXPECT_EQ(r.err.find("ERROR: "), std::string::npos) << r.err;
  }
  if (r.status == failed) {
    ASSERT_FALSE(r.err.empty());
    ASSERT_EQ(r.err.back(), '\n');
    size_t start = r.err.rfind('\n', r.err.size() - 2);
    if (start != std::string::npos &&
        std::string_view(r.err).substr(start + 1).starts_with("файлы похожи на полные")) {
      start = start == 0 ? std::string::npos : r.err.rfind('\n', start - 1);
    }
    const std::string last = r.err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_EQ(last.rfind("ERROR: ", 0), 0u) << r.err;
  }
}

TEST(FuzzReplay, Proto) {
  const auto files = corpus("proto");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = readFile(path);
    TempDir dir;
    const std::string file = dir.file(fuzz::kProtoFile);
    writeFile(file, bytes);
    expectOrderlyEnd(runTool({"roots", dir.path()}));
    expectOrderlyEnd(runTool({"walver", file}));
    EXPECT_EQ(readFile(file), bytes);
  }
}

TEST(FuzzReplay, Refill) {
  const auto files = corpus("refill");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const fuzz::RefillInput in = fuzz::decodeRefill(bytesOf(readFile(path)));
    TempDir dir;
    ASSERT_TRUE(fuzz::setUpRefill(dir.path(), in));
    const RunResult r = runTool({"refill", dir.file("nodes16"), dir.file("leaves16"),
                                 dir.file("kvs"), dir.file(in.outNodes), dir.file(in.outLeaves)});
    expectOrderlyEnd(r);
    // verify on the same bytes taken for full records.
    expectOrderlyEnd(
        runTool({"verify", dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")}));
    EXPECT_EQ(readFile(dir.file("nodes16")), in.nodes);
    EXPECT_EQ(readFile(dir.file("leaves16")), in.leaves);
    EXPECT_EQ(readFile(dir.file("kvs")), in.kvs);
    if (r.status == 0) {
      EXPECT_EQ(r.out.rfind("refill: ", 0), 0u) << r.out;
      // What refill wrote verifies, with refill's ROOT line.
      const std::string nodes48 = readFile(dir.file(in.outNodes)),
                        leaves48 = readFile(dir.file(in.outLeaves));
      const RunResult v =
          runTool({"verify", dir.file(in.outNodes), dir.file(in.outLeaves), dir.file("kvs")});
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(v.out.substr(v.out.find('\n')), r.out.substr(r.out.find('\n')));
      EXPECT_EQ(readFile(dir.file(in.outNodes)), nodes48);
      EXPECT_EQ(readFile(dir.file(in.outLeaves)), leaves48);
    }
  }
}

TEST(FuzzReplay, Diff) {
  const auto files = corpus("diff");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const fuzz::DiffInput in = fuzz::decodeDiff(bytesOf(readFile(path)));
    TempDir dir;
    ASSERT_TRUE(fuzz::setUpDiff(dir.path(), in));
    std::vector<std::string> args = {"diff"};
    for (const char* f : fuzz::kDiffFiles) args.push_back(dir.file(f));
    const RunResult r = runTool(args);
    expectOrderlyEnd(r, true);
    // Without a fault the summary comes last, also when the trees differ.
    if (r.status == 0 || r.status == 1) {
      EXPECT_NE(r.out.find("diff: листья "), std::string::npos) << r.out;
    }
    for (size_t f = 0; f < 6; ++f) EXPECT_EQ(readFile(dir.file(fuzz::kDiffFiles[f])), in.files[f]);
  }
}

TEST(FuzzReplay, Cli) {
  const auto files = corpus("cli");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const fuzz::CliInput in = fuzz::decodeCli(bytesOf(readFile(path)));
    TempDir dir;
    ASSERT_TRUE(fuzz::setUpCli(dir.path(), in));
    // The words name files relative to the run's directory, as in the target.
    std::vector<std::string> args = {"-C", dir.path(), "--", MERKFIX_BIN};
    args.insert(args.end(), in.words.begin(), in.words.end());
    const RunResult r = runProgram(MERKFIX_ENV, args);
    if (fuzz::cliMisuse(in.words)) {
      // Nothing on standard error, or the mode's own usage line.
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(r.err.empty() || r.err.rfind("usage: merkfix " + in.words[0] + " ", 0) == 0)
          << r.err;
    } else {
      expectOrderlyEnd(r, in.words[0] == "diff");
    }
    EXPECT_EQ(readFile(dir.file("f")), in.file);
  }
}

}  // namespace
}  // namespace merkfix::test
