// How soon a run answers a signal that ends it: starts a command until RUNS
// runs have had their signal, sends each run SIGINT, SIGTERM or SIGHUP in turn at a random moment
// between MIN_MS and MAX_MS milliseconds after its start (the first milliseconds load the program,
// before it can catch a signal), and measures from the signal to the ERROR line on the run's
// standard error, and to the end of the process. Prints the median, the 99th percentile and the
// largest of both, and counts the runs that ended before their signal (left out), that gave no
// ERROR line or that did not end by their signal (failures: exit status 1).
//
// Where each answer's time went: the main thread (the one that answers the signal) is looked at
// just before the signal and then every millisecond until its ERROR line, and every thread of the
// process from then until its end: the system call each is in (or "running" while it is on a
// processor, in its own code or in a call that does not sleep) and the kernel function it waits in;
// and for the main thread, how much of the time to the line it spent on a processor, in its own
// code and in the kernel, and waiting for a processor. A call that a caught signal cannot cut short
// shows as the same call, seen again and again, between the signal and the line. The slowest
// answers are printed with their moment and what was seen; LOG (not "-") gets one line for every
// signal.
//
// usage: signal_timer RUNS MIN_MS MAX_MS SEED LOG command [args...]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The names of the system calls a run of the tool makes; others by number.
std::string callName(long number) {
  struct Named {
    long number;
    const char* name;
  };
  static const Named kCalls[] = {
#define CALL(name) {SYS_##name, #name},
      CALL(read) CALL(write) CALL(openat) CALL(close) CALL(fstat) CALL(mmap) CALL(munmap)
          CALL(madvise) CALL(msync) CALL(fsync) CALL(fdatasync) CALL(sync_file_range)
              CALL(fallocate) CALL(ftruncate) CALL(unlinkat) CALL(renameat) CALL(linkat) CALL(futex)
                  CALL(clone) CALL(exit) CALL(exit_group) CALL(fadvise64) CALL(rt_sigaction)
                      CALL(rt_sigprocmask) CALL(tgkill) CALL(kill) CALL(mprotect) CALL(brk)
                          CALL(wait4)
#ifdef SYS_unlink
                              CALL(unlink) CALL(rename) CALL(link) CALL(open) CALL(stat) CALL(lstat)
#endif
#ifdef SYS_clone3
                                  CALL(clone3)
#endif
#undef CALL
  };
  for (const Named& n : kCalls) {
    if (n.number == number) return n.name;
  }
  return "call " + std::to_string(number);
}

std::string readSmall(const std::string& path) {
  char buf[256];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// What one thread is doing: "madvise@do_madvise", "futex@futex_wait_queue", or "running" while
// it is on a processor (its own code or a call that does not sleep).
std::string lookAt(pid_t pid, long tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
  const std::string call = readSmall(dir + "syscall");
  if (call.empty()) return {};
  std::string what;
  if (call.compare(0, 7, "running") == 0) {
    what = "running";
  } else {
    const long number = std::strtol(call.c_str(), nullptr, 10);
    what = number < 0 ? "fault" : callName(number);
  }
  const std::string wchan = readSmall(dir + "wchan");
  if (!wchan.empty() && wchan != "0") what += "@" + wchan;
  return what;
}

// A thread's time so far, in milliseconds: on a processor in its own code and in the kernel
// (/proc's stat, in clock ticks), and waiting for a processor (schedstat).
struct Times {
  double user = 0, system = 0, waiting = 0;
};

Times timesOf(pid_t pid, long tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
  Times t;
  const std::string stat = readSmall(dir + "stat");
  // The fields after the command's name, which ends at the last ')': the
  // state is the first, utime and stime the 12th and 13th.
  if (const size_t close = stat.rfind(')'); close != std::string::npos) {
    const char* p = stat.c_str() + close + 1;
    char* end = nullptr;
    for (int field = 1; field <= 13 && *p != '\0'; ++field) {
      while (*p == ' ') ++p;
      const double v = std::strtod(p, &end);
      if (field == 12) t.user = v * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
      if (field == 13) t.system = v * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
      while (*p != ' ' && *p != '\0') ++p;
    }
  }
  const std::string sched = readSmall(dir + "schedstat");
  if (!sched.empty()) {
    char* end = nullptr;
    std::strtod(sched.c_str(), &end);
    t.waiting = std::strtod(end, nullptr) / 1e6;
  }
  return t;
}

std::vector<long> threadsOf(pid_t pid) {
  std::vector<long> tids;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return tids;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(d);
  return tids;
}

// The distinct things seen, in the order first seen, each with how often.
struct Trail {
  std::vector<std::pair<std::string, int>> seen;
  void add(const std::string& what) {
    if (what.empty()) return;
    for (auto& s : seen) {
      if (s.first == what) {
        ++s.second;
        return;
      }
    }
    seen.emplace_back(what, 1);
  }
  std::string text() const {
    std::string t;
    for (const auto& s : seen) {
      if (!t.empty()) t += ' ';
      t += s.first + (s.second > 1 ? " x" + std::to_string(s.second) : "");
    }
    return t.empty() ? "-" : t;
  }
};

struct Run {
  bool before = false;  // ended before the signal was sent
  bool line = false;    // the ERROR line came
  bool bySignal = false;
  int signal = 0;
  double atMs = 0;  // the signal's moment after the start
  double toLine = 0, toEnd = 0;
  std::string atSignal;       // the main thread just before the signal
  Times atSent, atLine;       // the main thread's times then and at the line
  Trail toTheLine, toTheEnd;  // the main thread until the line; every thread after it
};

Run runOnce(char** command, int signal, double delayMs) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // The run must hear the signals sent: a shell leaves SIGINT ignored in a
    // job it starts in the background, and ignored it stays across exec.
    sigset_t sent;
    sigemptyset(&sent);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
      ::signal(s, SIG_DFL);
      sigaddset(&sent, s);
    }
    ::sigprocmask(SIG_UNBLOCK, &sent, nullptr);
    ::execvp(command[0], command);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Run r;
  r.signal = signal;
  std::string err;
  const Clock::time_point start = Clock::now();
  Clock::time_point sent;
  bool signalled = false, open = true;
  while (open) {
    if (!signalled && delayMs - msSince(start) <= 0) {
      r.atSignal = lookAt(pid, pid);
      r.atSent = timesOf(pid, pid);
      r.atLine = r.atSent;
      sent = Clock::now();
      r.atMs = std::chrono::duration<double, std::milli>(sent - start).count();
      ::kill(pid, signal);
      signalled = true;
      continue;
    }
    // Before the signal: its moment; after it: the next look at the process.
    const int wait = signalled ? 1 : static_cast<int>(std::max(0.0, delayMs - msSince(start))) + 1;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    if (n <= 0) {
      if (signalled && !r.line) {
        r.toTheLine.add(lookAt(pid, pid));
      } else if (signalled) {
        for (long tid : threadsOf(pid)) r.toTheEnd.add(lookAt(pid, tid));
      }
      continue;
    }
    char buf[4096];
    const ssize_t got = ::read(pipeFds[0], buf, sizeof buf);
    if (got <= 0) {
      open = false;
      break;
    }
    err.append(buf, static_cast<size_t>(got));
    if (signalled && !r.line && err.find("ERROR:") != std::string::npos) {
      r.line = true;
      r.toLine = msSince(sent);
      r.atLine = timesOf(pid, pid);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipeFds[0]);
  if (!signalled) {
    r.before = true;
    return r;
  }
  r.toEnd = msSince(sent);
  // A run that had finished its work when the signal came ends as usual.
  if (!r.line && WIFEXITED(status) && WEXITSTATUS(status) == 0) r.before = true;
  r.bySignal = WIFSIGNALED(status) && WTERMSIG(status) == signal;
  if (!r.before && !(r.line && r.bySignal)) {
    std::fprintf(stderr, "signal %d after %.0f ms: status %d, stderr: %s\n", signal, delayMs,
                 status, err.c_str());
  }
  return r;
}

void describe(FILE* out, const Run& r) {
  std::fprintf(out,
               "  %s at %.0f ms: line %.1f ms, end %.1f ms; at the signal %s; to the line %s"
               " (own code %.0f ms, kernel %.0f ms, waiting for a processor %.1f ms); to the end"
               " %s\n",
               sigabbrev_np(r.signal), r.atMs, r.toLine, r.toEnd,
               r.atSignal.empty() ? "-" : r.atSignal.c_str(), r.toTheLine.text().c_str(),
               r.atLine.user - r.atSent.user, r.atLine.system - r.atSent.system,
               r.atLine.waiting - r.atSent.waiting, r.toTheEnd.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: signal_timer RUNS MIN_MS MAX_MS SEED LOG command [args...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const double minMs = std::atof(argv[2]), maxMs = std::atof(argv[3]);
  std::mt19937_64 random(std::strtoull(argv[4], nullptr, 10));
  FILE* log = nullptr;
  if (std::strcmp(argv[5], "-") != 0 && (log = std::fopen(argv[5], "w")) == nullptr) {
    std::perror(argv[5]);
    return 2;
  }
  std::uniform_real_distribution<double> delay(minMs, std::max(minMs, maxMs));
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::vector<Run> answered;
  int before = 0, failures = 0;
  // Runs that end before their signal do not count: up to ten times as many
  // runs are started as signals are wanted.
  for (int i = 0; static_cast<int>(answered.size()) < runs && i < 10 * runs; ++i) {
    Run r = runOnce(argv + 6, signals[answered.size() % 3], delay(random));
    if (r.before) {
      ++before;
      continue;
    }
    if (!r.line || !r.bySignal) ++failures;
    if (log != nullptr) {
      describe(log, r);
      std::fflush(log);
    }
    answered.push_back(std::move(r));
  }
  if (log != nullptr) std::fclose(log);
  std::vector<double> toLine, toEnd;
  for (const Run& r : answered) {
    if (r.line) toLine.push_back(r.toLine);
    toEnd.push_back(r.toEnd);
  }
  std::printf(
      "signals %zu (ended before theirs %d, failures %d): to ERROR line median %.1f ms, p99 %.1f, "
      "max %.1f; to the end median %.1f ms, p99 %.1f, max %.1f\n",
      answered.size(), before, failures, percentile(toLine, 0.5), percentile(toLine, 0.99),
      percentile(toLine, 1), percentile(toEnd, 0.5), percentile(toEnd, 0.99), percentile(toEnd, 1));
  // The three slowest of each, with what the process was doing.
  auto slowest = [&](const char* what, auto key) {
    std::vector<const Run*> order;
    for (const Run& r : answered) order.push_back(&r);
    std::sort(order.begin(), order.end(),
              [&](const Run* a, const Run* b) { return key(*a) > key(*b); });
    std::printf("slowest to %s:\n", what);
    for (size_t k = 0; k < std::min<size_t>(3, order.size()); ++k) describe(stdout, *order[k]);
  };
  slowest("the ERROR line", [](const Run& r) { return r.toLine; });
  slowest("the end", [](const Run& r) { return r.toEnd; });
  return failures == 0 ? 0 : 1;
}
