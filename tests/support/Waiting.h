// Bounded waits for what happens on other threads or in other processes, so that a test waits
// for the event itself instead of sleeping for a guess at how long it takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo::test {

// Waits (bounded) until `condition` holds, looking again every `every`; false when it never
// did. For states the test can only look at (a thread count, a file, a process, a window); a
// condition that costs something to ask (a child process, an event loop turn) passes a longer
// `every`.
template <typename F>
bool Eventually(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Counts something that happens on other threads (a connection taken, a handler entered), so
// that a test can wait until it has happened instead of guessing how long that takes.
class TEventCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // True once `count` events have happened; false when `limit` passed first.
  bool WaitFor(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace tarvo::test
