// refill on inputs rewritten in place while it runs, after its checks: the
// run is stopped (SIGSTOP) once its outputs exist and before its last leaves
// are read, a record is rewritten, and the run goes on. It may end with wrong
// hashes or an ERROR line, never a signal; under the address sanitizer every
// access stays inside the mappings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

// Overwrites bytes at offset of path in place: the same file, its length
// unchanged, as another process sharing it would.
void rewrite(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
}

void rewriteU32(const std::string& path, uint64_t offset, uint32_t v) {
  rewrite(path, offset, &v, 4);
}

uint32_t readU32At(const std::string& path, uint64_t offset) {
  const std::string s = readFile(path);
  uint32_t v;
  std::memcpy(&v, s.data() + offset, 4);
  return v;
}

class RefillChanged : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    genTree({"--leaves", std::to_string(kLeaves), "--seed", "4", dir_->file("nodes16.good"),
             dir_->file("leaves16.good"), dir_->file("kvs.good")});
  }
  static void TearDownTestSuite() { delete dir_; }

  static constexpr int64_t kLeaves = 200000;
  static constexpr int64_t kBranches = kLeaves - 1;
  static constexpr int64_t kPending = kLeaves - 256;

  std::string nodes = dir_->file("nodes16"), leaves = dir_->file("leaves16"),
              kvs = dir_->file("kvs"), outNodes = dir_->file("out.nodes48"),
              outLeaves = dir_->file("out.leaves48");

  // Starts refill on fresh copies of the inputs, stops it once an output
  // exists (its checks are then done), applies change if the last leaves
  // are still to be read, and lets it go on. Returns the result of the first
  // run changed in time, or status -1 when none was.
  RunResult runChanged(const std::function<void()>& change) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      for (const char* name : {"nodes16", "leaves16", "kvs"}) {
        writeFile(dir_->file(name), readFile(dir_->file(std::string(name) + ".good")));
      }
      ::unlink(outNodes.c_str());
      ::unlink(outLeaves.c_str());
      const pid_t pid = spawn({"refill", nodes, leaves, kvs, outNodes, outLeaves});
      // The outputs are temporary files beside their paths until the end:
      // the first one to appear means the checks are over.
      for (bool made = false; !made;) {
        for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
          made = made || e.path().filename().string().find(".merkfix-") != std::string::npos;
        }
      }
      ::kill(pid, SIGSTOP);
      if (!WIFSTOPPED(waitFor(pid, WUNTRACED))) continue;  // it ended before the stop
      const bool inTime = pending();
      if (inTime) change();
      ::kill(pid, SIGCONT);
      RunResult r = finish(pid);
      if (inTime) return r;
    }
    return RunResult{};
  }

 private:
  pid_t spawn(const std::vector<std::string>& args) {
    return startProgram(MERKFIX_BIN, args, Sink{.path = dir_->file("stdout")},
                        Sink{.path = dir_->file("stderr")});
  }

  RunResult finish(pid_t pid) {
    RunResult r;
    r.status = exitCode(waitFor(pid));
    r.out = readFile(dir_->file("stdout"));
    r.err = readFile(dir_->file("stderr"));
    return r;
  }

  // Whether the hash of leaf kPending is not written yet: the worker of the
  // last block has not read the last leaves (it reads a group of at most 64
  // ahead of its writes), and the branch phase is still to come. A missing
  // or short leaves output means the leaf phase has not begun.
  bool pending() {
    const int fd = ::open(outLeaves.c_str(), O_RDONLY);
    if (fd < 0) return true;
    uint8_t slot[32];
    const ssize_t n = ::pread(fd, slot, sizeof slot, kPending * 48 + 16);
    ::close(fd);
    return n != 32 || std::all_of(slot, slot + 32, [](uint8_t b) { return b == 0; });
  }

  static TempDir* dir_;
};

TempDir* RefillChanged::dir_ = nullptr;

TEST_F(RefillChanged, RecordsRewrittenDuringTheRunNeverCrash) {
  const int64_t root = kBranches - 1;
  struct Case {
    const char* name;
    bool mustFail;  // the rewrite is certain to be seen
    std::function<void(RefillChanged*)> change;
  } cases[] = {
      {"the root's rightFirstLeaf far past the leaves", true,
       [](RefillChanged* t) { rewriteU32(t->nodes, 16 * root + 12, 0xffffff00); }},
      {"the root's rightFirstLeaf at the root's first leaf", true,
       [](RefillChanged* t) { rewriteU32(t->nodes, 16 * root + 12, 0); }},
      {"every leafCount grown", false,
       [](RefillChanged* t) {
         std::string n = readFile(t->nodes);
         for (int64_t a = 0; a < kBranches; ++a) {
           uint32_t v;
           std::memcpy(&v, &n[16 * a + 8], 4);
           v = v * 3 + 1;
           std::memcpy(&n[16 * a + 8], &v, 4);
         }
         rewrite(t->nodes, 0, n.data(), n.size());
       }},
      // Subtrees two branches larger: each overlaps the one before it.
      {"every leafCount grown by two", false,
       [](RefillChanged* t) {
         std::string n = readFile(t->nodes);
         for (int64_t a = 0; a < kBranches; ++a) n[16 * a + 8] += 2;
         rewrite(t->nodes, 0, n.data(), n.size());
       }},
      {"every rightFirstLeaf moved by one", false,
       [](RefillChanged* t) {
         std::string n = readFile(t->nodes);
         for (int64_t a = 0; a < kBranches; ++a) ++n[16 * a + 12];
         rewrite(t->nodes, 0, n.data(), n.size());
       }},
      {"random bytes over the nodes file", false,
       [](RefillChanged* t) {
         std::string n = readFile(t->nodes);
         std::mt19937 rng(5);
         for (int k = 0; k < 20000; ++k) n[rng() % n.size()] = static_cast<char>(rng());
         rewrite(t->nodes, 0, n.data(), n.size());
       }},
      {"the last leaf's value length", true,
       [](RefillChanged* t) {
         const uint64_t entry = readU32At(t->leaves, 16 * (kLeaves - 1) + 8);
         const uint32_t keyLength = readU32At(t->leaves, 16 * (kLeaves - 1) + 4);
         rewriteU32(t->kvs, entry + 4 + keyLength, 0xffffffff);
       }},
      {"the last leaf's key length", true,
       [](RefillChanged* t) { rewriteU32(t->leaves, 16 * (kLeaves - 1) + 4, 0xfffffff0); }},
      {"the last leaf's entry offset", true,
       [](RefillChanged* t) {
         const uint64_t far = uint64_t{1} << 62;
         rewrite(t->leaves, 16 * (kLeaves - 1) + 8, &far, 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runChanged([&] { c.change(this); });
    ASSERT_NE(r.status, -1) << "no run was stopped before its last leaf";
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    if (c.mustFail) {
      EXPECT_EQ(r.status, 1);
    }
    if (r.status == 1) {
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace merkfix::test
