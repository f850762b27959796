/*
 * Runs a body on a thread prepared for the crash dumper. DaemonThread has that body set a shared
 * ended flag under a mutex and signal a condition variable, so that join_for can wait with a time
 * limit and then either join or detach.
 */
#include "desktop/threads.hpp"

#include <utility>

#include "desktop/crash_dump.hpp"

namespace desktop::threads {

std::thread start(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    const auto prepared = crash_dump::prepare_thread();
    body();
  });
}

DaemonThread::DaemonThread(std::function<void()> body) : ended_(std::make_shared<Ended>()) {
  // The lambda holds its own share of the flag, so a detached thread can still set it after the
  // DaemonThread is gone.
  thread_ = start([ended = ended_, body = std::move(body)] {
    body();
    std::lock_guard lock(ended->mutex);
    ended->ended = true;
    ended->changed.notify_all();
  });
}

DaemonThread::~DaemonThread() { join_for(std::chrono::steady_clock::duration::zero()); }

bool DaemonThread::join_for(std::chrono::steady_clock::duration limit) {
  if (!thread_.joinable()) return true;
  bool ended = false;
  {
    std::unique_lock lock(ended_->mutex);
    ended = ended_->changed.wait_for(lock, limit, [this] { return ended_->ended; });
  }
  if (ended) {
    // The body has returned; only the thread's own end is left to wait for.
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace desktop::threads
