/*
 * Tracks worker threads in a list guarded by one mutex. A thread marks its own entry done as its
 * last act, and Spawn, JoinAll or the destructor later moves it out and joins it. The destructor
 * has no deadline, so a body that never returns blocks it.
 */
#include "kovra-agent-unix/thread_group.h"

#include <system_error>
#include <vector>

namespace kovra::agentunix {

ThreadGroup::~ThreadGroup() {
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] {
    for (const auto& e : entries_) {
      if (!e.done) return false;
    }
    return true;
  });
  joinFinishedLocked(lock);
}

void ThreadGroup::joinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // A finished thread only has its last lock release left to run.
  lock.unlock();
  // Joined without the mutex, so other callers are not held up; entries may be added meanwhile.
  for (auto& t : finished) t.join();
  lock.lock();
}

bool ThreadGroup::Spawn(std::function<void()> body) {
  std::unique_lock lock(mu_);
  joinFinishedLocked(lock);
  auto entry = entries_.emplace(entries_.end());
  try {
    // List iterators stay valid while other entries come and go, so the thread can keep its own.
    // The mutex held here stops even an instant body from setting done before the thread handle is
    // stored.
    entry->thread = std::thread([this, entry, body = std::move(body)] {
      body();
      std::lock_guard done_lock(mu_);
      entry->done = true;
      finished_.notify_all();
    });
  } catch (const std::system_error&) {
    // Out of threads or memory: nothing started, nothing to join.
    entries_.erase(entry);
    return false;
  }
  return true;
}

bool ThreadGroup::JoinAll(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  finished_.wait_until(lock, deadline, [&] {
    for (const auto& e : entries_) {
      if (!e.done) return false;
    }
    return true;
  });
  joinFinishedLocked(lock);
  return entries_.empty();
}

size_t ThreadGroup::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kovra::agentunix
