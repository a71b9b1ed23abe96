// The process's own edges, run as users and scripts run it: results on a full
// device, a closed pipe, closed standard descriptors, standard output on a
// file the run holds, FIFO inputs, a file-size limit, and a source cut short
// while it is mapped. Each ends with one ERROR line and status 1 (or, for a
// closed pipe, SIGPIPE), never with a silent success or a stray signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

// Runs merkfix with args through bash, which first runs `before` (a
// ulimit, a trap) and then the tool with `redirect` applied to it.
RunResult runShell(const std::string& before, const std::vector<std::string>& args,
                   const std::string& redirect) {
  std::vector<std::string> all = {"-c", before + "; exec \"$0\" \"$@\" " + redirect, MERKFIX_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/bin/bash", all);
}

// A tree of `leaves` leaves: nodes16, leaves16 and kvs, with the full
// record files a refill must reproduce as nodes48 and leaves48.
void makeTree(const TempDir& dir, int leaves) {
  genTree({"--leaves", std::to_string(leaves), "--full", dir.file("nodes48"), dir.file("leaves48"),
           dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
}

std::vector<std::string> refillArgs(const TempDir& dir) {
  return {"refill",        dir.file("nodes16"),     dir.file("leaves16"),
          dir.file("kvs"), dir.file("out.nodes48"), dir.file("out.leaves48")};
}

// Starts merkfix with args, its standard output on the descriptor out and
// its standard error in the file errPath.
pid_t startTool(const std::vector<std::string>& args, int out, const std::string& errPath) {
  return startProgram(MERKFIX_BIN, args, Sink{.fd = out}, Sink{.path = errPath});
}

const std::string kChanged = ": файл изменился во время работы или недоступен\n";

TEST(Process, ResultsThatCannotBeWrittenFail) {
  TempDir dir;
  makeTree(dir, 8);
  const std::string fixtures = MERKFIX_FIXTURES;
  const std::vector<std::string> calls[] = {
      {"roots", fixtures + "/proto/snap2"},
      {"walver", fixtures + "/proto/seg_three"},
      refillArgs(dir),
      {"verify", dir.file("nodes48"), dir.file("leaves48"), dir.file("kvs")},
      {"strip", dir.file("leaves48"), "-"},
      {"--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args[0]);
    EXPECT_TRUE(failedWith(runShell("true", args, ">/dev/full"),
                           "ERROR: write -: No space left on device\n"));
  }
}

TEST(Process, AClosedPipeEndsTheRunEvenWhenTheParentIgnoresSigpipe) {
  // 128 KiB of output, more than a pipe holds: the write meets the closed
  // reader whichever side runs first. The ignored SIGPIPE is inherited.
  TempDir dir;
  writeFile(dir.file("src48"), std::string(8192 * 48, 'r'));
  RunResult r = runProgram(
      "/bin/bash", {"-c", "trap '' PIPE; \"$0\" strip \"$1\" - | exec 0<&-; exit ${PIPESTATUS[0]}",
                    MERKFIX_BIN, dir.file("src48")});
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(Process, ClosedStandardDescriptorsAreNotTakenByFiles) {
  // Closed descriptors would be the first numbers that open hands out: the
  // source as 0 and the output as 2 would put the summary into the output.
  TempDir dir;
  makeTree(dir, 8);
  RunResult r = runTool({"strip", dir.file("leaves48"), dir.file("ref16")});
  ASSERT_EQ(r.status, 0) << r.err;

  r = runShell("true", {"strip", dir.file("leaves48"), dir.file("out16")}, "<&- 2>&-");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir.file("out16")), readFile(dir.file("ref16")));

  // Here the inputs would be 0, 1 and 2, and the summary would go into leaves16.
  const std::string leaves16 = readFile(dir.file("leaves16"));
  r = runShell("true", refillArgs(dir), "<&- >&- 2>&-");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir.file("leaves16")), leaves16);
  EXPECT_EQ(readFile(dir.file("out.nodes48")), readFile(dir.file("nodes48")));
  EXPECT_EQ(readFile(dir.file("out.leaves48")), readFile(dir.file("leaves48")));
}

TEST(Process, StandardOutputOnAFileTheRunHoldsIsRefused) {
  TempDir dir;
  makeTree(dir, 8);
  writeFile(dir.file("out.nodes48"), "keep nodes");
  // The protobuf modes' inputs, as copies that a failed refusal may damage.
  const std::string fixtures = MERKFIX_FIXTURES;
  const std::string segment = dir.file("seg"), metadata = dir.file("__metadata");
  writeFile(segment, readFile(fixtures + "/proto/seg_three"));
  writeFile(metadata, readFile(fixtures + "/proto/snap2/__metadata"));
  const std::string leaves48 = dir.file("leaves48"), nodes16 = dir.file("nodes16"),
                    outNodes = dir.file("out.nodes48");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string redirect;
    std::string named;  // the file standard output is
  } cases[] = {
      {"strip appending to its source", {"strip", leaves48, "-"}, ">> " + leaves48, leaves48},
      {"strip read-write on its source", {"strip", leaves48, "-"}, "1<> " + leaves48, leaves48},
      {"refill appending to an input", refillArgs(dir), ">> " + nodes16, nodes16},
      {"refill appending to an output", refillArgs(dir), ">> " + outNodes, outNodes},
      {"verify appending to an input",
       {"verify", dir.file("nodes48"), leaves48, dir.file("kvs")},
       ">> " + leaves48,
       leaves48},
      {"walver appending to its segment", {"walver", segment}, ">> " + segment, segment},
      {"roots appending to its metadata file",
       {"roots", dir.path()},
       ">> " + metadata,
       dir.path() + "/__metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = readFile(c.named);
    EXPECT_TRUE(failedWith(runShell("true", c.args, c.redirect),
                           "ERROR: -: тот же файл, что и " + c.named + "\n"));
    EXPECT_EQ(readFile(c.named), before);
  }
  EXPECT_FALSE(fileExists(dir.file("out.leaves48")));
}

TEST(Process, FifoInputsAreRefusedWithoutWaiting) {
  // No writer ever opens the FIFO: an open that waited for one would hang
  // until the timeout (status 124).
  TempDir dir;
  makeTree(dir, 8);
  const std::string fifo = dir.file("__metadata");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> withFifo = refillArgs(dir);
  withFifo[3] = fifo;
  const std::vector<std::string> calls[] = {
      {"strip", fifo, dir.file("out16")},
      withFifo,
      {"walver", fifo},
      {"roots", dir.path()},
  };
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> timed = {"-c", "exec timeout 60 \"$0\" \"$@\"", MERKFIX_BIN};
    timed.insert(timed.end(), args.begin(), args.end());
    EXPECT_TRUE(
        failedWith(runProgram("/bin/bash", timed), "ERROR: " + fifo + ": не обычный файл\n"));
  }
  EXPECT_FALSE(fileExists(dir.file("out16")));
  EXPECT_FALSE(fileExists(dir.file("out.nodes48")));

  // An anonymous pipe has a writer: it is read to its end.
  const std::string seg = std::string(MERKFIX_FIXTURES) + "/proto/seg_three";
  for (const char* how : {"cat \"$1\" | \"$0\" walver /dev/stdin", "\"$0\" walver <(cat \"$1\")"}) {
    SCOPED_TRACE(how);
    RunResult r = runProgram("/bin/bash", {"-c", how, MERKFIX_BIN, seg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7 9 3\n");
  }
}

TEST(Process, AFileSizeLimitEndsWithAnErrorLine) {
  // bash counts the limit in KiB: 1 KiB, below every output here.
  TempDir dir;
  makeTree(dir, 100);
  const std::string leaves48 = dir.file("leaves48");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string redirect, err;
  } cases[] = {
      {"strip to a file",
       {"strip", leaves48, dir.file("out16")},
       "",
       "ERROR: write " + dir.file("out16") + ": File too large\n"},
      {"strip to standard output",
       {"strip", leaves48, "-"},
       "> " + dir.file("stdout16"),
       "ERROR: write -: File too large\n"},
      {"refill", refillArgs(dir), "",
       "ERROR: truncate " + dir.file("out.nodes48") +
           ": File too large (нужно 9552 байт, файлы по путям выходов не тронуты)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failedWith(runShell("ulimit -f 1", c.args, c.redirect), c.err));
  }
  // refill failed before writing: the outputs it created are gone.
  EXPECT_FALSE(fileExists(dir.file("out.nodes48")));
  EXPECT_FALSE(fileExists(dir.file("out.leaves48")));
}

TEST(Process, SourceCutShortWhileStripWritesIsAnErrorNamingIt) {
  // A sparse source of two writer buffers' worth of records (16 MiB of
  // output each). strip fills its first buffer from the mapping, writes it
  // to a pipe that nobody reads and blocks; the source is cut to nothing;
  // then the pipe is drained and strip reads on into pages that are gone.
  TempDir dir;
  const std::string src = dir.file("src48");
  const off_t half = off_t{48} << 20;
  writeFile(src, "");
  ASSERT_EQ(::truncate(src.c_str(), 2 * half), 0);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = startTool({"strip", src, "-"}, out[1], dir.file("err"));
  ASSERT_GT(pid, 0);
  ::close(out[1]);

  // The pipe is full once strip is blocked in its first write.
  const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int queued = 0;
  while (::ioctl(out[0], FIONREAD, &queued) == 0 && queued < capacity &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(queued, capacity);
  ASSERT_EQ(::truncate(src.c_str(), 0), 0);

  size_t received = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) received += static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  const int status = waitFor(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(dir.file("err")), "ERROR: " + src + kChanged);
  EXPECT_EQ(received, size_t{16} << 20);  // the first buffer, and nothing after the fault
}

TEST(Process, KvsCutShortWhileRefillOrVerifyRunsIsNeverASignal) {
  // Two leaves with values of 64 MiB: the run is stopped as soon as it has
  // mapped kvs, which is then cut to nothing. The run then faults on kvs in
  // its checks or a worker and must end with the ERROR line naming it; only
  // if it had already read every value can it succeed.
  TempDir dir;
  const std::vector<std::string> calls[] = {
      refillArgs(dir), {"verify", dir.file("nodes48"), dir.file("leaves48"), dir.file("kvs")}};
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args[0]);
    genTree({"--leaves", "2", "--value", "67108864", "--full", dir.file("nodes48"),
             dir.file("leaves48"), dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = startTool(args, out, dir.file("err"));
    ::close(out);
    ASSERT_GT(pid, 0);
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    bool stopped = false;
    while (!stopped) {
      std::string text;
      try {
        text = readFile(maps);
      } catch (const std::exception&) {
        break;  // the process has ended
      }
      if (text.find(dir.file("kvs")) != std::string::npos) stopped = ::kill(pid, SIGSTOP) == 0;
      // Empty when the process has ended, but also when the file was opened
      // before the exec and read after it (the memory it named is gone).
      siginfo_t info{};
      if (text.empty() && ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        break;
      }
    }
    ASSERT_EQ(::truncate(dir.file("kvs").c_str(), 0), 0);
    if (stopped) ::kill(pid, SIGCONT);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(readFile(dir.file("err")), "ERROR: " + dir.file("kvs") + kChanged);
    }
  }
}

}  // namespace
}  // namespace merkfix::test
