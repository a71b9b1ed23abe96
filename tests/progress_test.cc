// The progress line: drawn on a terminal (a pseudo-terminal here) and gone
// before any result or ERROR line, never written where standard error is not
// a terminal, and fed with the right counts by the hashing phases.
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/mapping.h"
#include "app/process.h"
#include "base/die.h"
#include "testutil.h"
#include "tree/branches.h"
#include "tree/leaves.h"
#include "tree/records.h"

namespace merkfix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal: programs write to its slave end, the test reads what
// they wrote from its master end.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Sets the terminal's width, as a resize of its window does.
  void resize(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("cannot resize");
  }

  int slave() const { return slave_; }
  int master() const { return master_; }
  const std::string& seen() const { return seen_; }

  // Reads what arrives within `wait` (or until nothing more comes for a
  // while, once something came). Returns whether anything arrived.
  bool read(std::chrono::milliseconds wait) {
    bool any = false;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(any ? 50 : wait.count())) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
      any = true;
    }
    return any;
  }

  // Reads until what was seen matches `pattern`, for at most `limit`.
  bool readUntil(const std::regex& pattern, std::chrono::milliseconds limit = 10s) {
    const Clock::time_point end = Clock::now() + limit;
    while (!std::regex_search(seen_, pattern)) {
      if (Clock::now() >= end) return false;
      read(100ms);
    }
    return true;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string seen_;
};

// What a terminal shows after `stream` was written to it: its lines, each
// without trailing blanks, and without the empty lines at the end. A carriage
// return goes back to the start of the line; characters overwrite. On a
// terminal `width` columns wide (0: unbounded), a character written when the
// cursor stands past the last column goes to the start of a new line.
std::string screenOf(const std::string& stream, size_t width = 0) {
  std::vector<std::vector<std::string>> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < stream.size();) {
    size_t len = 1;
    while (i + len < stream.size() && (stream[i + len] & 0xC0) == 0x80) ++len;
    const std::string c = stream.substr(i, len);
    i += len;
    if (c == "\r") {
      column = 0;
    } else if (c == "\n") {
      lines.emplace_back();
      column = 0;
    } else {
      if (width > 0 && column == width) {
        lines.emplace_back();
        column = 0;
      }
      std::vector<std::string>& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, " ");
      line[column++] = c;
    }
  }
  std::string screen;
  for (const std::vector<std::string>& line : lines) {
    std::string text;
    for (const std::string& c : line) text += c;
    text.erase(text.find_last_not_of(' ') + 1);
    screen += text + "\n";
  }
  screen.erase(screen.find_last_not_of('\n') + 1);
  return screen;
}

const std::regex kLeavesLine("refill: листья 42% [0-9]+\\.[0-9][0-9] млн/с");

TEST(Progress, DrawsOnATerminalAndLeavesNothingShowing) {
  Pty pty;
  Progress progress("refill", pty.slave(), 0ms);
  ASSERT_TRUE(progress.shown());
  progress.phase("листья", 200);
  progress.add(84);
  ASSERT_TRUE(pty.readUntil(kLeavesLine)) << pty.seen();
  // A phase without a total shows its seconds, over the longer line before it.
  progress.phase("сброс", 0);
  ASSERT_TRUE(pty.readUntil(std::regex("refill: сброс [0-9]+\\.[0-9]s"))) << pty.seen();
  pty.read(500ms);
  EXPECT_TRUE(std::regex_match(screenOf(pty.seen()), std::regex("refill: сброс [0-9]+\\.[0-9]s")))
      << screenOf(pty.seen());
  progress.stop();
  pty.read(200ms);
  EXPECT_EQ(screenOf(pty.seen()), "");
  progress.stop();  // a second stop does nothing
  EXPECT_FALSE(pty.read(100ms));
}

TEST(Progress, FitsANarrowTerminalAndFollowsItsResizes) {
  Pty pty;
  pty.resize(20);
  Progress progress("refill", pty.slave(), 0ms);
  progress.phase("листья", 200);
  progress.add(84);
  // Cut to 19 columns, so that the cursor never reaches the last one: every
  // redraw stays on one row.
  ASSERT_TRUE(pty.readUntil(std::regex("refill: листья 42%"))) << pty.seen();
  pty.read(600ms);
  EXPECT_EQ(screenOf(pty.seen(), 20), "refill: листья 42%") << pty.seen();
  // Wider: the whole line again.
  pty.resize(80);
  ASSERT_TRUE(pty.readUntil(kLeavesLine)) << pty.seen();
  // Too narrow for anything useful: erased within what the row now holds,
  // and not drawn while it stays so.
  pty.resize(12);
  pty.read(600ms);
  const std::string narrow = pty.seen().substr(pty.seen().rfind("млн/с") + strlen("млн/с"));
  std::string erase(13, ' ');  // the 11 columns the row now has, between returns
  erase.front() = erase.back() = '\r';
  EXPECT_EQ(narrow, erase) << pty.seen();
  progress.stop();
  EXPECT_FALSE(pty.read(100ms)) << "erased twice";
}

TEST(Progress, ErasedBeforeTheErrorLine) {
  Pty pty;
  // The line shows until die, in a child process of the test made ready as
  // the tool's (its teardown registered).
  EXPECT_EXIT(
      {
        prepareProcess();
        Progress progress("strip", pty.slave(), 0ms);
        progress.phase("записи", 10);
        std::this_thread::sleep_for(1s);
        die("boom");
      },
      ::testing::ExitedWithCode(1), "^ERROR: boom\n$");
  pty.read(200ms);
  EXPECT_NE(pty.seen().find("strip: записи 0% "), std::string::npos) << pty.seen();
  EXPECT_EQ(screenOf(pty.seen()), "");
}

TEST(Progress, ErasedForAnErrorAndNotDrawnAgain) {
  Pty pty;
  Progress progress("strip", pty.slave(), 0ms);
  progress.phase("записи", 10);
  ASSERT_TRUE(pty.readUntil(std::regex("strip: записи 0% "))) << pty.seen();
  eraseProgressLine();  // what die does before its ERROR line
  pty.read(100ms);
  EXPECT_EQ(screenOf(pty.seen()), "");
  const size_t erased = pty.seen().size();
  progress.add(5);
  pty.read(600ms);
  progress.stop();
  pty.read(100ms);
  EXPECT_EQ(pty.seen().size(), erased) << "drawn again after the erase";
}

TEST(Progress, SilentWhereNotATerminalOrBeforeItsDelay) {
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    Progress progress("refill", fds[1], 0ms);
    EXPECT_FALSE(progress.shown());
    progress.phase("листья", 100);
    progress.add(50);
    EXPECT_EQ(progress.done(), 50);  // counted all the same
    std::this_thread::sleep_for(3 * Progress::kRefresh);
    progress.stop();
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), -1) << "something was written to a pipe";
    ::close(fds[0]);
    ::close(fds[1]);
  }
  {
    // A run shorter than the delay never shows a line.
    Pty pty;
    Progress progress("refill", pty.slave(), 10s);
    EXPECT_TRUE(progress.shown());
    progress.phase("листья", 100);
    progress.add(100);
    progress.stop();
    EXPECT_FALSE(pty.read(200ms)) << pty.seen();
  }
}

// The phases in process: every leaf and every branch is counted exactly
// once, whatever the worker count and however the branches are cut.
TEST(RefillProgress, PhasesCountEveryLeafAndBranch) {
  TempDir dir;
  const std::vector<std::vector<std::string>> shapes = {
      {"--leaves", "2"},
      {"--leaves", "300", "--shape", "left"},
      {"--leaves", "40000", "--shape", "random", "--seed", "11"},
  };
  for (const std::vector<std::string>& options : shapes) {
    SCOPED_TRACE(options[1]);
    std::vector<std::string> args = options;
    args.insert(args.end(), {dir.file("n"), dir.file("l"), dir.file("k")});
    genTree(args);
    MappedInput nodes = mapInput(dir.file("n")), leaves = mapInput(dir.file("l")),
                kvs = mapInput(dir.file("k"));
    const int64_t branchCount = static_cast<int64_t>(nodes.view.size() / kStrippedSize);
    const int64_t leafCount = branchCount + 1;
    for (int workers : {1, 3}) {
      SCOPED_TRACE(workers);
      std::vector<uint8_t> outNodes(branchCount * kFullSize), outLeaves(leafCount * kFullSize);
      for (int64_t i = 0; i < branchCount; ++i) {
        std::memcpy(&outNodes[i * kFullSize], &nodes.view[i * kStrippedSize], kStrippedSize);
      }
      Progress progress("refill", -1);
      progress.phase("листья", leafCount);
      LeafPhase phase(leaves.view, kvs.view, MutableBytes(outLeaves), workers, Block{0, leafCount},
                      PagesAhead::Use::kRead, &progress);
      Error failure;
      ASSERT_EQ(phase.wait(&failure), -1);
      ASSERT_EQ(failure, "");
      EXPECT_EQ(progress.done(), leafCount);
      progress.phase("ветки", branchCount);
      ASSERT_EQ(hashBranches(nodes, MutableBytes(outLeaves), MutableBytes(outNodes), 0, branchCount,
                             workers, &progress),
                "");
      EXPECT_EQ(progress.done(), branchCount);
    }
    release(kvs);
    release(leaves);
    release(nodes);
  }
}

// A whole strip to standard output, with standard error on a terminal or a
// pipe. Standard output is a pipe left unread until the progress line shows
// (or, where it cannot show, for a second), so that the run lasts past the
// progress line's delay; then beforeDrain runs and the pipe is drained.
struct HeldRun {
  int status = -1;
  std::string out;
  std::string err;  // everything written to standard error
};

HeldRun runHeld(
    const std::vector<std::string>& args, const std::regex& shown, bool errOnTerminal,
    const std::function<void()>& beforeDrain = [] {}) {
  Pty pty;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = -1;
  try {
    pid = startProgram(MERKFIX_BIN, args, Sink{.fd = outPipe[1]},
                       Sink{.fd = errOnTerminal ? pty.slave() : errPipe[1]});
  } catch (...) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    throw;
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  HeldRun r;
  if (errOnTerminal) {
    EXPECT_TRUE(pty.readUntil(shown)) << pty.seen();
  } else {
    std::this_thread::sleep_for(1s);
  }
  beforeDrain();
  char buf[65536];
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  r.status = exitCode(waitFor(pid));
  if (errOnTerminal) {
    pty.read(200ms);
    r.err = pty.seen();
  } else {
    for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) {
      r.err.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(errPipe[0]);
  return r;
}

HeldRun runStripHeld(
    const std::string& src, bool errOnTerminal, const std::function<void()>& beforeDrain = [] {}) {
  return runHeld({"strip", src, "-"}, std::regex("strip: записи [0-9]+% "), errOnTerminal,
                 beforeDrain);
}

TEST(StripProgress, ShownOnATerminalOnlyAndGoneBeforeAnError) {
  TempDir dir;
  // More stripped bytes than a pipe holds, so that the run waits on the
  // unread pipe.
  constexpr int64_t kRecords = 20000;
  std::string full, stripped;
  for (int64_t i = 0; i < kRecords * int64_t{kFullSize}; ++i) {
    full += static_cast<char>(i % 251);
    if (i % kFullSize < kStrippedSize) stripped += static_cast<char>(i % 251);
  }
  writeFile(dir.file("src48"), full);

  HeldRun shown = runStripHeld(dir.file("src48"), true);
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(shown.out == stripped);
  EXPECT_EQ(screenOf(shown.err), "") << shown.err;

  HeldRun piped = runStripHeld(dir.file("src48"), false);
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(piped.out == stripped);
  EXPECT_EQ(piped.err, "");

  // A sparse source of two writer buffers' worth of records, cut to nothing
  // while strip waits on the pipe with its line showing: the fault's ERROR
  // line, written by a signal handler, takes the line's place.
  const std::string sparse = dir.file("sparse48");
  writeFile(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{96} << 20), 0);
  HeldRun cut = runStripHeld(sparse, true, [&] { ASSERT_EQ(::truncate(sparse.c_str(), 0), 0); });
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(screenOf(cut.err),
            "ERROR: " + sparse + ": файл изменился во время работы или недоступен")
      << cut.err;
}

// A long diff whose lines go to a pipe shows its progress on the terminal
// of standard error, and leaves nothing showing; into a pipe, nothing.
TEST(DiffProgress, ShownOnATerminalOnlyAndGoneAtTheEnd) {
  TempDir dir;
  for (const char* t : {"a", "b"}) {
    genTree({"--leaves", "60000", "--seed", t[0] == 'a' ? "1" : "2", "--ascending", "--full",
             dir.file(std::string(t) + ".n48"), dir.file(std::string(t) + ".l48"),
             dir.file(std::string(t) + ".n16"), dir.file(std::string(t) + ".l16"),
             dir.file(std::string(t) + ".kvs")});
  }
  const std::vector<std::string> args = {"diff",
                                         dir.file("a.n48"),
                                         dir.file("a.l48"),
                                         dir.file("a.kvs"),
                                         dir.file("b.n48"),
                                         dir.file("b.l48"),
                                         dir.file("b.kvs")};
  const HeldRun shown = runHeld(args, std::regex("diff: листья [0-9]+% "), true);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(screenOf(shown.err), "") << shown.err;
  const HeldRun piped = runHeld(args, std::regex(""), false);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "");
  const auto lines = [](const std::string& out) { return out.substr(0, out.rfind("diff: ")); };
  EXPECT_EQ(lines(shown.out), lines(piped.out));
  EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 120001);
}

}  // namespace
}  // namespace merkfix::test
