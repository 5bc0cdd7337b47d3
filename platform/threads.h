// Work run on threads of the process's own. A thread that cannot be had
// (the system refuses one) is never a fault: the work then runs on the
// threads there are, or on the caller's.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vexo::platform {

// Runs `work(t)` for t in [0, threads): t = 0 on this thread, the others
// on threads of their own (on this one too when none can be had). The
// first fault, by t, is thrown once all are done.
void RunOnThreads(size_t threads, const std::function<void(size_t)>& work);

// Threads started for work that runs while the caller goes on with its own.
// Each thread's fault is kept for Join. The threads are waited for when the
// group goes.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts `work(t)` on a thread of its own for t = 0, 1, ... up to
  // `count`, stopping at the first thread that cannot be had; returns how
  // many were started.
  size_t Start(size_t count, const std::function<void(size_t)>& work);
  // How many threads are running or wait to be joined.
  size_t size() const { return threads_.size(); }
  // Waits for every thread started; returns the first fault, by t (none:
  // null), and leaves the group empty.
  std::exception_ptr Join();

 private:
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<std::exception_ptr>> faults_;
};

}  // namespace vexo::platform
