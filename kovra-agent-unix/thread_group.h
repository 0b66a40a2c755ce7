// Threads that serve connections: each is tracked from its start, joined
// soon after it finishes (by the next Spawn or by JoinAll), never detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kovra::agentunix {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Joins whatever is still running.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Joins the threads that have finished, then starts `body` on a new one.
  // False (and `body` never runs) when the system cannot start a thread.
  bool Spawn(std::function<void()> body);
  // Waits until every thread has finished or `deadline` has passed, and
  // joins the finished ones. True when none is left.
  bool JoinAll(std::chrono::steady_clock::time_point deadline);
  // Threads started and not yet joined.
  size_t Size();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void joinFinishedLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable finished_;
  std::list<Entry> entries_;
};

}  // namespace kovra::agentunix
