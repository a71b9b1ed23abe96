// The worker group: what a thread throws ends that thread only and reaches
// the thread that joins, as the text die prints.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

namespace merkfix {
namespace {

TEST(Workers, KeepWhatAThreadThrowsForTheJoiningThread) {
  struct Case {
    const char* name;
    void (*thrower)();  // null: no thread throws
    std::string failure;
  } cases[] = {
      {"nothing thrown", nullptr, ""},
      {"a runtime error", [] { throw std::runtime_error("boom"); }, "листья: boom"},
      {"an allocation failure", [] { throw std::bad_alloc(); }, "листья: std::bad_alloc"},
      {"not an exception class", [] { throw 7; }, "листья: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    Workers threads;
    for (int w = 0; w < 4; ++w) {
      threads.start([&, w] {
        if (w == 2 && c.thrower != nullptr) c.thrower();
        finished.fetch_add(1);
      });
    }
    threads.join();
    EXPECT_EQ(threads.failure("листья"), c.failure);
    EXPECT_EQ(finished.load(), c.thrower != nullptr ? 3 : 4);  // the others ran to the end
  }
}

TEST(Workers, KeepTheFirstOfSeveral) {
  Workers threads;
  threads.start([] { throw std::runtime_error("first"); });
  threads.join();
  threads.start([] { throw std::runtime_error("second"); });
  threads.join();
  EXPECT_EQ(threads.failure("ветки"), "ветки: first");
}

}  // namespace
}  // namespace merkfix
