#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace desktop::threads {

// The one way the program starts a thread: the new thread is prepared for the fatal-error dumper
// (crash_dump::prepare_thread) before `body` runs, so that a fault on it, a stack overflow included,
// still reaches the crash log; what was prepared is given back when `body` ends.
std::thread start(std::function<void()> body);

// A thread started through `start` that its owner waits for only so long: one that has not ended by
// then is let go (detached) and never holds up the end of the process. Destroying the object lets a
// running thread go as well, so it never blocks and never ends the program for a joinable thread.
// `body` must not throw.
class DaemonThread {
 public:
  DaemonThread() = default;
  explicit DaemonThread(std::function<void()> body);
  DaemonThread(DaemonThread&&) noexcept = default;
  DaemonThread& operator=(DaemonThread&&) = delete;
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;
  ~DaemonThread();

  // Waits up to `limit` for the body to return. True when it did (the thread is then joined) or there
  // was no thread; false when the thread was let go still running.
  bool join_for(std::chrono::steady_clock::duration limit);
  // Started, and neither joined nor let go yet.
  bool attached() const noexcept { return thread_.joinable(); }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  std::shared_ptr<Ended> ended_;
  std::thread thread_;
};

}  // namespace desktop::threads
