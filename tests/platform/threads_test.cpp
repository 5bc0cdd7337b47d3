#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::platform {
namespace {

// Every t runs once, however many fail; the fault thrown is the lowest t's,
// whichever thread failed first.
TEST(ThreadsTest, RunOnThreadsRunsEveryPartAndThrowsTheFirstFaultByPart) {
  struct Case {
    size_t threads;
    std::vector<size_t> failing;
    const char* thrown;  // null: none
  };
  const Case cases[] = {
      {1, {}, nullptr}, {1, {0}, "part 0"}, {4, {}, nullptr}, {4, {3, 1}, "part 1"}, {4, {0, 2}, "part 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.threads);
    std::string thrown;
    try {
      RunOnThreads(c.threads, [&](size_t t) {
        ++runs[t];
        for (size_t f : c.failing) {
          if (f == t) throw std::runtime_error("part " + std::to_string(t));
        }
      });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "") << c.threads;
    for (size_t t = 0; t < c.threads; ++t) EXPECT_EQ(runs[t], 1) << t;
  }
}

// The group's threads run while the caller goes on: here each waits for the
// caller, which would hang were the work run on the caller's thread. Join
// gives the first fault by t and leaves the group empty for more.
TEST(ThreadsTest, ThreadGroupRunsBesideTheCallerAndJoinGivesTheFirstFault) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  ThreadGroup group;
  const size_t started = group.Start(3, [&](size_t t) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return go; });
    if (t > 0) throw std::runtime_error("thread " + std::to_string(t));
  });
  ASSERT_EQ(started, 3u);
  EXPECT_EQ(group.size(), 3u);
  {
    std::lock_guard<std::mutex> hold(mutex);
    go = true;
  }
  changed.notify_all();
  std::exception_ptr fault = group.Join();
  ASSERT_TRUE(fault);
  try {
    std::rethrow_exception(fault);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thread 1");
  }
  EXPECT_EQ(group.size(), 0u);
  int ran = 0;
  EXPECT_EQ(group.Start(1, [&](size_t) { ran = 1; }), 1u);
  EXPECT_FALSE(group.Join());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vexo::platform
