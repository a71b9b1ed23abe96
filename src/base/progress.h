// Progress of a long mode on a terminal: one line on standard error with the
// phase, the share of it done and the rate, redrawn a few times a second by
// a thread of its own and erased before the mode prints its results. It is
// cut to the terminal's width, asked anew for every redraw, and not drawn on
// a terminal too narrow to show anything useful. Where
// standard error is not a terminal nothing is ever written, so scripts see
// exactly the output they always saw.
//
// A mode uses it like this:
//
//   Progress progress("refill");          // nothing shows for half a second
//   progress.phase("листья", leafCount);  // a phase and its units of work
//   ... each worker: ProgressShare share(&progress); share.add(groupSize);
//   progress.phase("сброс", 0);           // a phase without a percentage
//   progress.stop();                      // erased; now print the results
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace merkfix {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the line is redrawn once it shows.
  static constexpr Clock::duration kRefresh = std::chrono::milliseconds(200);

  // Shows the progress of `mode` on fd when fd is a terminal, first `delay`
  // after now (so that short runs never show it); otherwise starts no thread
  // and never writes. Starts in a phase without a name or total.
  explicit Progress(std::string mode, int fd = STDERR_FILENO,
                    Clock::duration delay = std::chrono::milliseconds(500));
  ~Progress();  // stop()
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Begins a phase: its name as shown and its units of work (0 when unknown:
  // the line then shows the phase's seconds in place of a percentage). The
  // done count starts again from zero.
  // Requires: the main thread; no worker still adds to the previous phase.
  void phase(std::string name, int64_t total);

  // Counts n more units of the current phase done. Any thread. One relaxed
  // atomic add: call it per batch of work, never per record (ProgressShare
  // does the batching).
  void add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }

  // The units of the current phase counted so far.
  int64_t done() const { return done_.load(std::memory_order_relaxed); }

  // Whether the line is drawn at all (fd is a terminal).
  bool shown() const { return drawer_.joinable(); }

  // Ends the drawing thread and erases the line if it was drawn. Later calls
  // do nothing. The mode calls it before it prints its results.
  void stop();

 private:
  void run();
  std::string text(Clock::time_point now) const;  // Requires: m_ held.

  const std::string mode_;
  const int fd_;
  std::atomic<int64_t> done_{0};
  mutable std::mutex m_;  // guards what follows; workers never take it
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string phase_;
  int64_t total_ = 0;
  Clock::time_point phaseStart_;
  Clock::time_point firstDraw_;
  std::thread drawer_;  // last: started once everything above is set
};

// One worker's share of a Progress: counts on its own and adds to the shared
// count once every kBatch units and when it goes, so that the workers do not
// meet on one cache line every few microseconds. With a null Progress it
// counts nothing.
class ProgressShare {
 public:
  static constexpr int64_t kBatch = int64_t{1} << 14;

  explicit ProgressShare(Progress* progress) : progress_(progress) {}
  ~ProgressShare() { flush(); }
  ProgressShare(const ProgressShare&) = delete;
  ProgressShare& operator=(const ProgressShare&) = delete;

  void add(int64_t n) {
    held_ += n;
    if (held_ >= kBatch) flush();
  }
  void flush() {
    if (progress_ != nullptr && held_ > 0) progress_->add(held_);
    held_ = 0;
  }

 private:
  Progress* progress_;
  int64_t held_ = 0;
};

// Erases the progress line if one is shown and keeps it from being drawn
// again until the next Progress starts. The run's teardown calls it before
// die's ERROR line, so that the line never runs into the message.
void eraseProgressLine();

// Erases the progress line of standard error for a signal handler that is
// about to write its own line and end the process: async-signal-safe, so it
// takes no lock, and a line being redrawn at that moment may be left in part.
void eraseProgressLineInHandler();

}  // namespace merkfix
