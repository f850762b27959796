#include "desktop/threads.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

stack_t alternate_stack_of_this_thread() {
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  return current;
}

bool is_mapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  return ::msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace

// A stack overflow on a started thread reaching the crash log is shown with a real crash in
// logging_setup_test; here: what each thread gets, and that it is given back. (Under AddressSanitizer
// the sanitizer gives the threads their stacks in the same way.)
TEST(ThreadsStart, EveryThreadRunsWithAnAlternateSignalStackOfItsOwnGivenBackWhenItEnds) {
  constexpr int kThreads = 3;
  std::vector<stack_t> seen(kThreads);
  std::latch all_running(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(desktop::threads::start([&, i] {
      seen[i] = alternate_stack_of_this_thread();
      all_running.arrive_and_wait();  // all stacks exist at once
    }));
  }
  for (auto& thread : threads) thread.join();

  const stack_t callers = alternate_stack_of_this_thread();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].ss_flags & SS_DISABLE, 0);
    EXPECT_GE(seen[i].ss_size, 32u * 1024);  // room for the dumper's own frames
    EXPECT_NE(seen[i].ss_sp, callers.ss_sp);
    for (int j = 0; j < i; ++j) EXPECT_NE(seen[i].ss_sp, seen[j].ss_sp);
    EXPECT_FALSE(is_mapped(seen[i].ss_sp));
  }
}

TEST(DaemonThread, JoinsAnEndedBodyAndLetsARunningOneGoWithoutBlocking) {
  using desktop::threads::DaemonThread;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  {
    DaemonThread running([released] { released.wait(); });
    EXPECT_TRUE(running.attached());
    EXPECT_FALSE(running.join_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(running.attached()) << "let go";
  }
  {
    DaemonThread destroyed_while_running([released] { released.wait(); });
  }  // returns without waiting, and without ending the program for a joinable thread
  release.set_value();

  DaemonThread quick([] {});
  EXPECT_TRUE(quick.join_for(std::chrono::hours(1)));
  EXPECT_FALSE(quick.attached());
  EXPECT_TRUE(DaemonThread().join_for(std::chrono::milliseconds(0)));
}
