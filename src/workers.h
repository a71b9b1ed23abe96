// A group of worker threads that is always joined before it goes, also when
// starting one of them fails part-way (the workers use the starter's data).
#pragma once

#include <thread>
#include <utility>
#include <vector>

namespace merkfix {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }

  // Starts a thread running fn. Throws std::system_error when the system
  // refuses a thread; those already started keep running until join.
  template <class Fn>
  void start(Fn&& fn) {
    threads_.emplace_back(std::forward<Fn>(fn));
  }

  // Waits for every thread started so far.
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace merkfix
