// The progress line: its drawing thread, its text and the terminal line it
// shares with die.
#include "base/progress.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace merkfix {

namespace {

// The one terminal line that progress uses, and what shows on it now. The
// drawing thread, stop and die's eraseProgressLine all go through it.
struct Line {
  std::mutex m;
  int fd = -1;
  size_t columns = 0;  // 0 when nothing shows
};
Line gLine;
// For a signal handler as well, which may not take the mutex: the columns
// shown, and whether the line is kept from being drawn again.
std::atomic<size_t> gShownColumns{0};
std::atomic<bool> gSilenced{false};

// Columns on a terminal: one per character, and UTF-8 continuation bytes
// start none.
size_t columnsOf(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Below this many columns the line is not drawn: too little of it would show.
constexpr size_t kFewestColumns = 16;

// The columns the line may take on the terminal at fd: one less than its
// width, so that the cursor never reaches the last column, where the next
// character would wrap onto a new row that a carriage return no longer
// reaches. Asked before every draw, so that the line follows a resize.
// SIZE_MAX when the terminal does not know its width (a width of 0).
size_t roomOn(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return SIZE_MAX;
  return size_t{size.ws_col} - 1;
}

// The longest front of s that takes at most `columns` columns, cut between
// characters.
std::string fitted(const std::string& s, size_t columns) {
  size_t end = 0;
  for (size_t taken = 0; end < s.size(); ++end) {
    if ((s[end] & 0xC0) == 0x80) continue;  // inside the character before
    if (taken++ == columns) break;
  }
  return s.substr(0, end);
}

// Writes all of s, ignoring failures: a progress line is never worth one.
void writeIgnoringFailures(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Requires: gLine.m held.
void eraseLocked() {
  if (gLine.columns == 0) return;
  // Spaces over the old text rather than a terminal's erase sequence, which
  // not every terminal understands; no more than the row now holds, should
  // the terminal have narrowed since.
  std::string out(std::min(gLine.columns, roomOn(gLine.fd)) + 2, ' ');
  out.front() = out.back() = '\r';
  writeIgnoringFailures(gLine.fd, out);
  gLine.columns = 0;
  gShownColumns.store(0, std::memory_order_relaxed);
}

// Draws text, cut to the terminal's width; on a terminal too narrow for it,
// erases what shows and draws nothing.
void drawLine(int fd, const std::string& text) {
  std::lock_guard lock(gLine.m);
  if (gSilenced.load(std::memory_order_relaxed)) return;
  const size_t room = roomOn(fd);
  if (room < kFewestColumns) {
    if (gLine.fd == fd) eraseLocked();
    return;
  }
  const std::string shown = fitted(text, room);
  const size_t columns = columnsOf(shown);
  const size_t before = gLine.fd == fd ? std::min(gLine.columns, room) : 0;
  std::string out(1, '\r');
  out += shown;
  // Padded over a longer line before it, so that none of that one shows.
  if (columns < before) out.append(before - columns, ' ');
  writeIgnoringFailures(fd, out);
  gLine.fd = fd;
  gLine.columns = std::max(columns, before);
  gShownColumns.store(gLine.columns, std::memory_order_relaxed);
}

}  // namespace

Progress::Progress(std::string mode, int fd, Clock::duration delay)
    : mode_(std::move(mode)), fd_(fd) {
  phaseStart_ = Clock::now();
  firstDraw_ = phaseStart_ + delay;
  if (::isatty(fd_) != 1) return;
  {
    std::lock_guard lock(gLine.m);
    gSilenced.store(false, std::memory_order_relaxed);
  }
  // The drawing thread is born with every signal held back but those a
  // fault raises, as the workers are (workers.h): a signal that ends the run
  // goes to the mode's thread.
  sigset_t all, previous;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&all, fault);
  }
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    drawer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread for it, the run goes on without a progress line.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Progress::~Progress() { stop(); }

void Progress::phase(std::string name, int64_t total) {
  std::lock_guard lock(m_);
  phase_ = std::move(name);
  total_ = total;
  phaseStart_ = Clock::now();
  done_.store(0, std::memory_order_relaxed);
}

void Progress::stop() {
  if (!drawer_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  wake_.notify_all();
  drawer_.join();
  std::lock_guard lock(gLine.m);
  eraseLocked();
}

void Progress::run() {
  std::unique_lock lock(m_);
  Clock::time_point next = firstDraw_;
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    const Clock::time_point now = Clock::now();
    const std::string line = text(now);
    // Drawn without holding m_, so that a slow terminal never holds up the
    // mode's next phase; stop joins this thread before it erases the line.
    lock.unlock();
    drawLine(fd_, line);
    lock.lock();
    next = now + kRefresh;
  }
}

std::string Progress::text(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
  char tail[64];
  if (total_ > 0) {
    const int64_t done = std::min(this->done(), total_);
    const int percent =
        static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_));
    const double millions = seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0;
    std::snprintf(tail, sizeof tail, " %d%% %.2f млн/с", percent, millions);
  } else {
    std::snprintf(tail, sizeof tail, " %.1fs", seconds);
  }
  return mode_ + ": " + phase_ + tail;
}

void eraseProgressLine() {
  std::lock_guard lock(gLine.m);
  eraseLocked();
  gSilenced.store(true, std::memory_order_relaxed);
}

void eraseProgressLineInHandler() {
  static constexpr char kBlanks[] =
      "                                                                ";
  // The process may take a while to end after the handler's line (under a
  // sanitizer, say): the drawing thread must not draw over it meanwhile.
  gSilenced.store(true, std::memory_order_relaxed);
  size_t columns = gShownColumns.exchange(0, std::memory_order_relaxed);
  if (columns == 0) return;
  // Every mode shows its line on standard error.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, "\r", 1);
  while (columns > 0) {
    const size_t chunk = std::min(columns, sizeof kBlanks - 1);
    n = ::write(STDERR_FILENO, kBlanks, chunk);
    columns -= chunk;
  }
  n = ::write(STDERR_FILENO, "\r", 1);
}

}  // namespace merkfix
