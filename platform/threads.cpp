#include "platform/threads.h"

#include <memory>
#include <system_error>

namespace vexo::platform {

void RunOnThreads(size_t threads, const std::function<void(size_t)>& work) {
  if (threads <= 1) {
    work(0);
    return;
  }
  std::vector<std::exception_ptr> faults(threads);
  auto run = [&](size_t t) {
    try {
      work(t);
    } catch (...) {
      faults[t] = std::current_exception();
    }
  };
  ThreadGroup helpers;
  const size_t started = 1 + helpers.Start(threads - 1, [&](size_t t) { run(t + 1); });
  run(0);
  for (size_t t = started; t < threads; ++t) run(t);
  helpers.Join();
  for (auto& f : faults) {
    if (f) std::rethrow_exception(f);
  }
}

ThreadGroup::~ThreadGroup() { Join(); }

size_t ThreadGroup::Start(size_t count, const std::function<void(size_t)>& work) {
  size_t started = 0;
  for (; started < count; ++started) {
    // Each thread's fault has a place of its own that never moves.
    faults_.push_back(std::make_unique<std::exception_ptr>());
    std::exception_ptr* place = faults_.back().get();
    try {
      threads_.emplace_back([work, place, t = started] {
        try {
          work(t);
        } catch (...) {
          *place = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      faults_.pop_back();
      break;
    }
  }
  return started;
}

std::exception_ptr ThreadGroup::Join() {
  for (auto& t : threads_) t.join();
  std::exception_ptr first;
  for (auto& f : faults_) {
    if (*f && !first) first = *f;
  }
  threads_.clear();
  faults_.clear();
  return first;
}

}  // namespace vexo::platform
