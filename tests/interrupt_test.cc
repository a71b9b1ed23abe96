// refill and strip ended from outside at any moment: killed outright, each
// output path holds its old bytes or the whole new file and nothing else is
// left but temporary files named as such; ended by any other signal that
// ends a process (SIGINT, SIGTERM, SIGHUP at any moment, and each of the
// others in the leaf phase), the run also removes them, says so and dies by
// that signal, or quietly for SIGPIPE. And a thread that cannot start ends
// the run like any other failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

using Clock = std::chrono::steady_clock;

bool isTemporary(const std::string& name) {
  static const std::regex temporary(R"(\..+\.merkfix-[A-Za-z0-9]{6})");
  return std::regex_match(name, temporary);
}

// A tree on a memory file system when there is one (the runs are many and
// short), its expected full outputs, and the runs' output paths beside it.
class Interrupted : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/merkfix-interrupt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    // Big enough that a run takes some tens of milliseconds, so that the
    // kills land in every phase: checks, sizing, hashing, write-back, renames.
    RunResult r = runProgram(MERKFIX_GEN_TREE,
                             {"--leaves", kSanitized ? "10000" : "50000", "--full", in("nodes48"),
                              in("leaves48"), in("nodes16"), in("leaves16"), in("kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string in(const std::string& name) { return *dir_ + "/" + name; }

  // One kind of run: its command line and, for each output path, the bytes
  // of the whole new output.
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> outputs;  // path, new bytes
  };
  static std::vector<Mode> modes() {
    const std::string leaves48 = readFile(in("leaves48"));
    return {
        {"refill",
         {"refill", in("nodes16"), in("leaves16"), in("kvs"), in("out.nodes48"),
          in("out.leaves48")},
         {{in("out.nodes48"), readFile(in("nodes48"))}, {in("out.leaves48"), leaves48}}},
        {"strip",
         {"strip", in("leaves48"), in("out16")},
         {{in("out16"), readFile(in("leaves16"))}}},
    };
  }

  // Sets the outputs up before a run: absent, or holding old bytes.
  static void setOutputs(const Mode& m, bool present) {
    for (const auto& [path, bytes] : m.outputs) {
      ::unlink(path.c_str());
      if (present) writeFile(path, "old " + path);
    }
  }

  // After a run that ended anyhow: every output path holds its old bytes or
  // the whole new output; returns how many were new, and counts (and
  // removes) the temporary files left.
  static int checkOutputs(const Mode& m, bool present, int* temporaries) {
    int fresh = 0;
    for (const auto& [path, bytes] : m.outputs) {
      if (!fileExists(path)) {
        EXPECT_FALSE(present) << path << " vanished";
        continue;
      }
      const std::string now = readFile(path);
      if (now == bytes) {
        ++fresh;
      } else {
        EXPECT_TRUE(present && now == "old " + path) << path << " holds neither old nor new bytes";
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(*dir_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".", 0) != 0) continue;
      EXPECT_TRUE(isTemporary(name)) << name;
      ++*temporaries;
      std::filesystem::remove(e.path());
    }
    return fresh;
  }

  // How long a whole run of m takes here, started as the tests start it, in
  // microseconds: the longest of two.
  static int64_t runMicros(const Mode& m) {
    int64_t longest = 0;
    for (int i = 0; i < 2; ++i) {
      setOutputs(m, false);
      const Clock::time_point t = Clock::now();
      Started p(m.args);
      EXPECT_EQ(p.wait().status, 0);
      longest = std::max<int64_t>(
          longest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
    }
    return longest;
  }

  static std::string* dir_;
};
std::string* Interrupted::dir_ = nullptr;

TEST_F(Interrupted, KilledAtAnyMomentOutputsAreOldOrWhole) {
  // SIGKILL cannot be caught: what it leaves is the old file or the whole
  // new one at each path, the pair of refill's outputs mixed only between
  // its two renames, and temporary files that say what they are.
  std::mt19937 random(20231216);
  const int runs = kSanitized ? 15 : 50;
  for (const Mode& m : modes()) {
    const int64_t whole = runMicros(m);
    for (const bool present : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (present ? " over old outputs" : " to new outputs"));
      int old = 0, fresh = 0, temporaries = 0;
      // The moments are drawn from a run timed beforehand, which a loaded
      // machine can stretch or shrink: until every kind of moment below has
      // been hit, up to four times as many runs are made.
      auto hitAll = [&] { return old > 0 && fresh > 0 && temporaries > 0; };
      for (int run = 0; run < runs || (!hitAll() && run < 4 * runs); ++run) {
        setOutputs(m, present);
        // Moments across the whole run and past its end.
        const int64_t at = std::uniform_int_distribution<int64_t>(0, whole * 3 / 2)(random);
        Started p(m.args);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        ::kill(p.pid(), SIGKILL);
        const RunResult r = p.wait();
        ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << r.err;
        const int n = checkOutputs(m, present, &temporaries);
        if (n == 0) ++old;
        if (n == static_cast<int>(m.outputs.size())) ++fresh;
        if (HasFailure()) return;
      }
      // The kills landed before the renames and after them, and some while
      // temporary files existed.
      EXPECT_GT(old, 0);
      EXPECT_GT(fresh, 0);
      EXPECT_GT(temporaries, 0);
    }
  }
}

TEST_F(Interrupted, SignalsRemoveTemporariesAndEndByTheSignal) {
  std::mt19937 random(7);
  const int runs = kSanitized ? 2 : 6;
  for (const Mode& m : modes()) {
    const int64_t whole = runMicros(m);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
      for (int run = 0; run < runs; ++run) {
        const bool present = run % 2 == 1;
        SCOPED_TRACE(std::string(m.name) + " " + name + (present ? " over old outputs" : ""));
        setOutputs(m, present);
        Started p(m.args);
        // Once a temporary file exists the run is well under way (its
        // handler is in place); then a moment in what remains of it.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
        bool seen = false;
        while (!seen && Clock::now() < until) {
          for (const auto& e : std::filesystem::directory_iterator(*dir_)) {
            seen = seen || isTemporary(e.path().filename().string());
          }
          if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(0, whole / 2)(random)));
        ::kill(p.pid(), sig);
        const RunResult r = p.wait();
        if (r.status == 0) continue;  // it ended before the signal came
        EXPECT_EQ(r.status, 128 + sig);
        const std::string line = "ERROR: прервано сигналом " + name + "\n";
        ASSERT_GE(r.err.size(), line.size());
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
        int temporaries = 0;
        const int fresh = checkOutputs(m, present, &temporaries);
        EXPECT_EQ(temporaries, 0);
        // Before the line, only what a run that has replaced its outputs
        // prints (the signal came between that and the end of the process).
        if (r.err != line || !r.out.empty()) {
          EXPECT_EQ(fresh, static_cast<int>(m.outputs.size())) << r.err;
        }
      }
    }
  }
}

// The processor the leaf-phase runs are pinned to, chosen before they start.
cpu_set_t gOneCpu;

// In the child: on one processor, with no core dump, and with SIGUSR1
// ignored as a parent can leave it.
void onOneCpu() {
  ::sched_setaffinity(0, sizeof gOneCpu, &gOneCpu);
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}
void onOneCpuIgnoringUsr1() {
  onOneCpu();
  ::signal(SIGUSR1, SIG_IGN);
}

// Sets gOneCpu to the first processor this process may run on.
bool chooseOneCpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  CPU_ZERO(&gOneCpu);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &gOneCpu);
      return true;
    }
  }
  return false;
}

TEST(EndingSignals, EachDuringTheLeafPhase) {
  // A tree whose leaf phase on one processor lasts a good part of a second:
  // each signal comes as soon as both temporary files have their full size,
  // that is once the hashing has begun.
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/merkfix-signals-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const int leaves = 400000;
  genTree({"--leaves", std::to_string(leaves), dir + "/nodes16", dir + "/leaves16", dir + "/kvs"});
  ASSERT_TRUE(chooseOneCpu());
  struct Case {
    int signal;
    std::string line;  // standard error; empty for the quiet end
    bool ignored = false;
  };
  std::vector<Case> cases;
  for (const auto& [sig, name] :
       std::vector<std::pair<int, std::string>>{{SIGHUP, "SIGHUP"},
                                                {SIGINT, "SIGINT"},
                                                {SIGQUIT, "SIGQUIT"},
                                                {SIGTERM, "SIGTERM"},
                                                {SIGUSR1, "SIGUSR1"},
                                                {SIGUSR2, "SIGUSR2"},
                                                {SIGALRM, "SIGALRM"},
                                                {SIGVTALRM, "SIGVTALRM"},
                                                {SIGPROF, "SIGPROF"},
                                                {SIGPWR, "SIGPWR"},
                                                {SIGIO, "SIGIO"},
                                                {SIGSTKFLT, "SIGSTKFLT"},
                                                {SIGXCPU, "SIGXCPU"},
                                                {SIGRTMIN + 3, "SIGRTMIN+3"}}) {
    cases.push_back({sig, "ERROR: прервано сигналом " + name + "\n"});
  }
  cases.push_back({SIGPIPE, ""});
  // Inherited as ignored: the run goes on to its end.
  cases.push_back({SIGUSR1, "", true});
  const std::string nodes = dir + "/out.nodes48", leaves48 = dir + "/out.leaves48";
  const uint64_t sizes[] = {48 * uint64_t{leaves - 1}, 48 * uint64_t{leaves}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal) + std::string(c.ignored ? ", inherited as ignored" : ""));
    writeFile(nodes, "old nodes");
    writeFile(leaves48, "old leaves");
    Started p({"refill", dir + "/nodes16", dir + "/leaves16", dir + "/kvs", nodes, leaves48},
              c.ignored ? onOneCpuIgnoringUsr1 : onOneCpu);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    for (int sized = 0; sized < 2 && Clock::now() < until;) {
      sized = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!isTemporary(name)) continue;
        const uint64_t size = std::filesystem::file_size(e.path());
        sized += size == sizes[0] || size == sizes[1];
      }
      if (sized < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(p.pid(), c.signal);
    const RunResult r = p.wait();
    int left = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      left += isTemporary(e.path().filename().string());
    }
    EXPECT_EQ(left, 0);
    if (c.ignored) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 128 + c.signal) << "the signal came after the run: " << r.out;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(nodes), "old nodes");
    EXPECT_EQ(readFile(leaves48), "old leaves");
  }
  std::filesystem::remove_all(dir);
}

// Every thread of a run but the mode's own holds the ending signals back from
// its start, so that the kernel hands such a signal to the mode's thread and
// never to a worker on its way out (a sanitizer's runtime, for one, cannot
// take a signal on a thread that is ending). Read from /proc during a leaf
// phase, when the workers run.
TEST(EndingSignals, OnlyTheModesThreadTakesThem) {
  ASSERT_TRUE(chooseOneCpu());
  TempDir dir;
  genTree({"--leaves", "400000", dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
  Started p({"refill", dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs"),
             dir.file("out.nodes48"), dir.file("out.leaves48")},
            onOneCpu);
  const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
  // The bits of SIGHUP, SIGINT and SIGTERM in a SigBlk mask.
  const uint64_t ending = (uint64_t{1} << (SIGHUP - 1)) | (uint64_t{1} << (SIGINT - 1)) |
                          (uint64_t{1} << (SIGTERM - 1));
  int workersSeen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (workersSeen == 0 && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string tid = t.path().filename().string();
      if (tid == std::to_string(p.pid())) continue;
      // Read with plain calls: a thread may end between the listing and the
      // read, and its file then reads as an error.
      std::string status(4096, '\0');
      const int fd = ::open((t.path().string() + "/status").c_str(), O_RDONLY);
      const ssize_t n = fd < 0 ? -1 : ::read(fd, status.data(), status.size());
      if (fd >= 0) ::close(fd);
      status.resize(n > 0 ? static_cast<size_t>(n) : 0);
      const size_t at = status.find("SigBlk:");
      if (at == std::string::npos) continue;  // the thread has just ended
      const uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
      EXPECT_EQ(blocked & ending, ending) << "thread " << tid << ": " << status.substr(at, 25);
      ++workersSeen;
    }
    if (ec) break;  // the run has ended
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GT(workersSeen, 0) << "no thread but the mode's was seen";
  ::kill(p.pid(), SIGTERM);
  p.wait();
}

// In the child: no thread at all, as a user of its own.
void withoutThreads() {
  const struct rlimit none = {1, 1};
  if (::geteuid() == 0) {
    // Root is never held to the limit: a user that runs no other process.
    ::setrlimit(RLIMIT_NPROC, &none);
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(126);
  } else {
    const struct rlimit zero = {0, 0};
    ::setrlimit(RLIMIT_NPROC, &zero);
  }
}

TEST(ThreadFailure, NamesTheOperationAndRemovesTheTemporaries) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime starts threads of its own";
  if (kUnderEmulator) {
    GTEST_SKIP() << "under an emulator: it starts a thread of its own before the tool runs";
  }
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // One leaf and no branch: the branch check starts no thread, so the first
  // thread the run starts is the one that sizes the outputs beside it.
  RunResult g = runProgram(MERKFIX_GEN_TREE, {"--leaves", "1", dir.file("nodes16"),
                                              dir.file("leaves16"), dir.file("kvs")});
  ASSERT_EQ(g.status, 0) << g.err;
  for (const char* f : {"nodes16", "leaves16", "kvs"}) {
    ASSERT_EQ(::chmod(dir.file(f).c_str(), 0644), 0);
  }
  writeFile(dir.file("out.leaves48"), "keep");
  ASSERT_EQ(::chmod(dir.file("out.leaves48").c_str(), 0666), 0);
  Started p({"refill", dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs"), dir.file("n48"),
             dir.file("out.leaves48")},
            withoutThreads);
  const RunResult r = p.wait();
  EXPECT_TRUE(failedWith(r, "ERROR: thread: Resource temporarily unavailable\n"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kvs", "leaves16", "nodes16", "out.leaves48"}));
  EXPECT_EQ(readFile(dir.file("out.leaves48")), "keep");
}

}  // namespace
}  // namespace merkfix::test
