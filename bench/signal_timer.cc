// How soon a run answers a signal that ends it: starts a command until RUNS
// runs have had their signal, sends each run SIGINT, SIGTERM or SIGHUP in turn at a random moment
// between MIN_MS and MAX_MS milliseconds after its start (the first milliseconds load the program,
// before it can catch a signal), and measures from the signal to the ERROR line on the run's
// standard error, and to the end of the process. Prints the median, the 99th percentile and the
// largest of both, and counts the runs that ended before their signal (left out), that gave no
// ERROR line or that did not end by their signal (failures: exit status 1).
//
// usage: signal_timer RUNS MIN_MS MAX_MS SEED command [args...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

struct Run {
  bool before = false;  // ended before the signal was sent
  bool line = false;    // the ERROR line came
  bool bySignal = false;
  double toLine = 0, toEnd = 0;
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
    ::execvp(command[0], command);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Run r;
  std::string err;
  const Clock::time_point start = Clock::now();
  Clock::time_point sent;
  bool signalled = false, open = true;
  while (open) {
    const double wait = signalled ? 1000 : delayMs - msSince(start);
    if (!signalled && wait <= 0) {
      sent = Clock::now();
      ::kill(pid, signal);
      signalled = true;
      continue;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max(0.0, wait)) + (signalled ? 0 : 1));
    if (n <= 0) continue;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: signal_timer RUNS MIN_MS MAX_MS SEED command [args...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const double minMs = std::atof(argv[2]), maxMs = std::atof(argv[3]);
  std::mt19937_64 random(std::strtoull(argv[4], nullptr, 10));
  std::uniform_real_distribution<double> delay(minMs, std::max(minMs, maxMs));
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::vector<double> toLine, toEnd;
  int before = 0, failures = 0;
  // Runs that end before their signal do not count: up to ten times as many
  // runs are started as signals are wanted.
  for (int i = 0; static_cast<int>(toEnd.size()) < runs && i < 10 * runs; ++i) {
    const Run r = runOnce(argv + 5, signals[toEnd.size() % 3], delay(random));
    if (r.before) {
      ++before;
      continue;
    }
    if (!r.line || !r.bySignal) ++failures;
    if (r.line) toLine.push_back(r.toLine);
    toEnd.push_back(r.toEnd);
  }
  std::printf(
      "signals %zu (ended before theirs %d, failures %d): to ERROR line median %.1f ms, p99 %.1f, "
      "max %.1f; to the end median %.1f ms, p99 %.1f, max %.1f\n",
      toEnd.size(), before, failures, percentile(toLine, 0.5), percentile(toLine, 0.99),
      percentile(toLine, 1), percentile(toEnd, 0.5), percentile(toEnd, 0.99), percentile(toEnd, 1));
  return failures == 0 ? 0 : 1;
}
