// A group of worker threads that is always joined before it goes, also when
// starting one of them fails part-way (the workers use the starter's data),
// and that keeps what a worker threw for the thread that joins it.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ending_signals.h"
#include "base/error.h"

namespace merkfix {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }

  // Starts a thread running fn. An exception fn throws ends that thread
  // only: the first one is kept for failure(). Throws std::system_error when
  // the system refuses a thread, its what() "thread: <system text>", so that
  // the ERROR line names what failed; those already started keep running
  // until join. The thread is born with the signals that end a run held
  // back (ending_signals.h), so that the kernel gives such a signal to the
  // mode's thread, which does the work, and never to a worker on its way
  // out.
  template <class Fn>
  void start(Fn&& fn) {
    try {
      const HoldEndingSignals bornHoldingThem;
      threads_.emplace_back([this, fn = std::forward<Fn>(fn)]() mutable {
        try {
          fn();
        } catch (...) {
          keep(std::current_exception());
        }
      });
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "thread");
    }
  }

  // Waits for every thread started so far.
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  // After join: empty when no thread threw; otherwise "<work>: <what the
  // first one threw>", for die. The threads' other results may then be
  // partial.
  [[nodiscard]] Error failure(std::string_view work) const {
    if (!first_) return Error();
    try {
      std::rethrow_exception(first_);
    } catch (const std::exception& e) {
      return std::string(work) + ": " + e.what();
    } catch (...) {
      return std::string(work) + ": unknown exception";
    }
  }

 private:
  // Keeps the pointer, not the text: copying it allocates nothing, so it
  // cannot fail where an allocation has just failed.
  void keep(std::exception_ptr e) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = std::move(e);
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::exception_ptr first_;  // guarded by mutex_ while threads run
};

}  // namespace merkfix
