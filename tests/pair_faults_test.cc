// refill's two outputs change together: a rename of the second that fails
// gives the first its old file back, in memory and in windows, also for a
// run as another user in a sticky directory; and a signal that ends a run
// while the outputs are written back (also the system's own SIGXCPU at a
// processor-time limit) leaves the old outputs and no temporary file, says
// so and ends the process by that signal, while one that comes during the
// renames waits for them or for their way back. The failures and the
// moments are made through the fault seam.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/process.h"
#include "io/fault_seam.h"
#include "io/outputs.h"
#include "io/page_plan.h"
#include "testutil.h"
#include "tree/records.h"
#include "tree/tree_hash.h"

namespace merkfix::test {
namespace {

const std::string kUntouched = " (файлы по путям выходов не тронуты)";

// A tree of 3000 leaves in dir, its new full files nodes48 and leaves48, and
// old outputs n48 and l48.
void makeTree(const TempDir& dir) {
  genTree({"--leaves", "3000", "--full", dir.file("nodes48"), dir.file("leaves48"),
           dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
  writeFile(dir.file("n48"), "old n48");
  writeFile(dir.file("l48"), "old l48");
}

void refillIn(const TempDir& dir) {
  refill(dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs"), dir.file("n48"),
         dir.file("l48"));
}

// refill's steps as the mode takes them for a tree larger than memory, in
// windows of 1000 leaves, up to the replacement of the outputs: its error.
Error refillInWindows(const TempDir& dir) {
  MappedInput nodes = mapInput(dir.file("nodes16")), leaves = mapInput(dir.file("leaves16")),
              kvs = mapInput(dir.file("kvs"));
  Error err;
  {
    std::vector<Output> outs;
    const std::string paths[] = {dir.file("n48"), dir.file("l48")};
    err = prepareOutputs(paths, 0644, {}, {}, &outs);
    const uint64_t sizes[] = {nodes.view.size() * 3, leaves.view.size() * 3};
    if (err.empty()) err = sizeOutputs(outs, sizes);
    if (err.empty()) {
      err = hashTree(nodes, leaves, kvs, outs[0].file, outs[1].file, 2, planFor(true, 1000)).error;
    }
    if (err.empty()) err = replaceOutputs(outs);
  }
  release(kvs);
  release(leaves);
  release(nodes);
  return err;
}

// The outputs hold the old pair (fresh false) or the whole new one, and the
// directory holds nothing else but the tree's files.
void expectPair(const TempDir& dir, bool fresh) {
  EXPECT_EQ(readFile(dir.file("n48")), fresh ? readFile(dir.file("nodes48")) : "old n48");
  EXPECT_EQ(readFile(dir.file("l48")), fresh ? readFile(dir.file("leaves48")) : "old l48");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kvs", "l48", "leaves16", "leaves48", "n48", "nodes16",
                                             "nodes48"}));
}

struct RenameFailure {
  int err;
  const char* text;
};
constexpr RenameFailure kRenameFailures[] = {
    {EPERM, "Operation not permitted"},
    {EIO, "Input/output error"},
    {ENOSPC, "No space left on device"},
    {EDQUOT, "Disk quota exceeded"},
    {EINTR, nullptr},  // made again: the run succeeds
};

TEST(PairFaults, ASecondRenameThatFailsLeavesTheOldPairInMemory) {
  for (const RenameFailure& f : kRenameFailures) {
    SCOPED_TRACE(std::strerror(f.err));
    TempDir dir;
    makeTree(dir);
    const std::string err =
        f.text ? "ERROR: rename " + dir.file("l48") + ": " + f.text + kUntouched + "\n" : "";
    EXPECT_EXIT(
        {
          prepareProcess();
          armSeam(SeamCall::kRename, 2, f.err);
          refillIn(dir);
          std::exit(0);
        },
        ::testing::ExitedWithCode(f.text ? 1 : 0), ::testing::Matcher<const std::string&>(err));
    expectPair(dir, f.text == nullptr);
  }
}

TEST(PairFaults, ASecondRenameThatFailsLeavesTheOldPairInWindows) {
  for (const RenameFailure& f : kRenameFailures) {
    SCOPED_TRACE(std::strerror(f.err));
    TempDir dir;
    makeTree(dir);
    armSeam(SeamCall::kRename, 2, f.err);
    const Error err = refillInWindows(dir);
    armSeam(SeamCall::kRename, 0, 0);
    EXPECT_EQ(err, f.text ? "rename " + dir.file("l48") + ": " + f.text + kUntouched : "");
    expectPair(dir, f.text == nullptr);
  }
}

// In the child: as the user nobody, and in no group of root's.
void asNobody() {
  const gid_t none[] = {65534};
  if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
}

TEST(PairFaults, AnotherUsersOldOutputInAStickyDirectory) {
  // A shared directory (mode 1777) where another user's file may not be
  // replaced, nor linked to under protected links: refill as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the test cannot make files of two other users";
  if (kUnderEmulator) GTEST_SKIP() << "under an emulator: the tool runs as root's child only";
  struct Case {
    const char* name;
    const char* othersOutput;  // owned by a third user; the other is nobody's
  } cases[] = {
      {"the leaves output is another user's: the second rename is refused", "l48"},
      {"the nodes output is another user's: the first is refused", "n48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir);
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    for (const char* f : {"n48", "l48"}) {
      const uid_t owner = std::string(f) == c.othersOutput ? 4321 : 65534;
      ASSERT_EQ(::chown(dir.file(f).c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(dir.file(f).c_str(), 0644), 0);
    }
    Started p({"refill", dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs"),
               dir.file("n48"), dir.file("l48")},
              asNobody);
    const RunResult r = p.wait();
    if (r.status == 126) GTEST_SKIP() << "cannot become the user nobody (65534) here";
    EXPECT_TRUE(failedWith(r, "ERROR: rename " + dir.file(c.othersOutput) +
                                  ": Operation not permitted" + kUntouched + "\n"));
    expectPair(dir, false);
  }
}

// The signal that the fault seam raises at a chosen call.
int gSignal = 0;
void raiseSignal() { ::raise(gSignal); }

// In a death test's child: no core dump, then made ready as the tool's
// process is.
void prepareChild() {
  struct rlimit noCore;
  noCore.rlim_cur = noCore.rlim_max = 0;
  ::setrlimit(RLIMIT_CORE, &noCore);
  prepareProcess();
}

// The tool's standard error equals want, once the emulator's own notes are
// dropped from it.
class EndsWithLine : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit EndsWithLine(std::string want) : want_(std::move(want)) {}
  bool MatchAndExplain(const std::string& err, ::testing::MatchResultListener*) const override {
    return withoutEmulatorNotes(err) == want_;
  }
  void DescribeTo(std::ostream* os) const override { *os << "is \"" << want_ << "\""; }

 private:
  std::string want_;
};

::testing::Matcher<const std::string&> endedBy(const std::string& name) {
  return ::testing::Matcher<const std::string&>(
      new EndsWithLine(name.empty() ? "" : "ERROR: прервано сигналом " + name + "\n"));
}

struct Ending {
  int signal;
  std::string name;  // "" for the quiet end
};
std::vector<Ending> endingSignals() {
  std::vector<Ending> all = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
      {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGPWR, "SIGPWR"},   {SIGIO, "SIGIO"},         {SIGSTKFLT, "SIGSTKFLT"},
      {SIGXCPU, "SIGXCPU"}, {SIGRTMIN, "SIGRTMIN+0"}, {SIGPIPE, ""}};
  // qemu-user keeps the last real-time signal for itself: a program under it
  // never receives SIGRTMAX.
  if (!kUnderEmulator) all.push_back({SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)});
  return all;
}

TEST(PairFaults, EachEndingSignalDuringTheWriteBack) {
  struct Moment {
    const char* name;
    bool windows;
    SeamCall call;  // the signal is raised at its first or second call
    int count;
  } moments[] = {
      {"in memory, between the outputs' write-backs", false, SeamCall::kWriteBack, 2},
      {"in windows, between the outputs' last write-backs", true, SeamCall::kWriteBack, 2},
      // On the thread that waits for the window: the signal is passed on to
      // the main thread.
      {"in windows, as the first window has been written back", true, SeamCall::kSyncRange, 1},
  };
  for (const Moment& m : moments) {
    for (const Ending& e : endingSignals()) {
      SCOPED_TRACE(e.name + " " + m.name);
      TempDir dir;
      makeTree(dir);
      gSignal = e.signal;
      EXPECT_EXIT(
          {
            prepareChild();
            armSeam(m.call, m.count, 0, raiseSignal);
            if (m.windows) {
              (void)refillInWindows(dir);
            } else {
              refillIn(dir);
            }
            std::exit(0);
          },
          ::testing::KilledBySignal(e.signal), endedBy(e.name));
      expectPair(dir, false);
    }
  }
}

// Spends processor time until a limit on it ends the process.
void spendProcessorTime() {
  for (;;) {
    volatile uint64_t x = 0;
    for (int i = 0; i < 10000000; ++i) x = x + static_cast<uint64_t>(i);
    const struct timespec none = {0, 0};
    ::nanosleep(&none, nullptr);  // where a sanitizer's runtime delivers signals
  }
}

TEST(PairFaults, AProcessorTimeLimitDuringTheWriteBack) {
  // The system sends SIGXCPU itself once the soft limit is spent (as after
  // ulimit -S -t 1).
  TempDir dir;
  makeTree(dir);
  EXPECT_EXIT(
      {
        prepareChild();
        struct rlimit second;
        second.rlim_cur = 1;
        second.rlim_max = RLIM_INFINITY;
        ::setrlimit(RLIMIT_CPU, &second);
        armSeam(SeamCall::kWriteBack, 2, 0, spendProcessorTime);
        refillIn(dir);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGXCPU), endedBy("SIGXCPU"));
  expectPair(dir, false);
}

TEST(PairFaults, ASignalDuringTheRenamesWaitsForThem) {
  // Raised as the old nodes file is linked, just before the first rename:
  // the run goes on to the end of the replacement, or of its way back,
  // before the signal ends it.
  struct Case {
    const char* name;
    int secondRename;  // its error, or 0
    bool fresh;        // the outputs then hold the new pair
  } cases[] = {
      {"the renames succeed", 0, true},
      {"the second rename fails", EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir);
    gSignal = SIGTERM;
    EXPECT_EXIT(
        {
          prepareChild();
          armSeam(SeamCall::kLink, 1, 0, raiseSignal);
          armSeam(SeamCall::kRename, c.secondRename != 0 ? 2 : 0, c.secondRename);
          refillIn(dir);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), endedBy("SIGTERM"));
    expectPair(dir, c.fresh);
  }
}

// Says on standard error whether the signal to be raised would be held back,
// then raises it.
void raiseSaysWhetherHeld() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  if (sigismember(&now, gSignal) == 1) {
    const char held[] = "held\n";
    (void)!::write(STDERR_FILENO, held, sizeof held - 1);
  }
  ::raise(gSignal);
}

TEST(PairFaults, ASignalAsTheOldFilesGoIsHeardAtOnce) {
  // Removing an old output of gigabytes takes long: once every output is in
  // place the signals are heard again, and the old file's second name, which
  // the removal had not reached, goes with the run's teardown.
  TempDir dir;
  makeTree(dir);
  gSignal = SIGTERM;
  EXPECT_EXIT(
      {
        prepareChild();
        armSeam(SeamCall::kUnlink, 1, 0, raiseSaysWhetherHeld);
        refillIn(dir);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), endedBy("SIGTERM"));
  expectPair(dir, true);
}

// The old leaves file, open in the test's child, and its names as the
// second (last) output has been renamed over it.
int gOldLeaves = -1;
int gLinksAtLastRename = -1;

void countOldLinks(const char* step, const std::string& path) {
  struct stat st;
  if (std::strcmp(step, "rename") == 0 && path.ends_with("l48") && ::fstat(gOldLeaves, &st) == 0) {
    gLinksAtLastRename = static_cast<int>(st.st_nlink);
  }
}

// The descriptors of this process, but gOldLeaves, that hold the old leaves file.
int othersHoldingOldLeaves() {
  struct stat old;
  if (::fstat(gOldLeaves, &old) != 0) return -1;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st;
    if (fd != gOldLeaves && ::fstat(fd, &st) == 0 && st.st_dev == old.st_dev &&
        st.st_ino == old.st_ino) {
      ++n;
    }
  }
  return n;
}

TEST(PairFaults, NoRenameRemovesAnOldOutput) {
  // Removing an old output of gigabytes takes long, and a rename over its
  // last name would do it while the signals are held: the last output's old
  // file too keeps a second name through the renames; then its names go but
  // its pages stay until the process ends, the run holding it open.
  TempDir dir;
  makeTree(dir);
  EXPECT_EXIT(
      {
        prepareChild();
        gOldLeaves = ::open(dir.file("l48").c_str(), O_RDONLY | O_CLOEXEC);
        watchSeamSteps(countOldLinks);
        refillIn(dir);
        struct stat st;
        const int linksAfter = ::fstat(gOldLeaves, &st) == 0 ? static_cast<int>(st.st_nlink) : -1;
        std::fprintf(stderr, "names at the last rename %d, after the run %d, held %d\n",
                     gLinksAtLastRename, linksAfter, othersHoldingOldLeaves());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^names at the last rename 1, after the run 0, held 1\n$");
  expectPair(dir, true);
}

}  // namespace
}  // namespace merkfix::test
