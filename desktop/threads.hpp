#pragma once
#include <functional>
#include <thread>

namespace desktop::threads {

// The one way the program starts a thread: the new thread is prepared for the fatal-error dumper
// (crash_dump::prepare_thread) before `body` runs, so that a fault on it, a stack overflow included,
// still reaches the crash log; what was prepared is given back when `body` ends.
std::thread start(std::function<void()> body);

}  // namespace desktop::threads
