// Child process for tests/logging_setup_test.cpp: things that hold for a whole process (the first
// crash-log opening, the state before configure_logging) and real crashes.
//
//   logging_setup_child open <version> <YYYY-MM-DDTHH:MM:SS> <logs_dir>...
//       enable_crash_log once per directory, with that local time; prints each returned path and
//       "acik=<n>", the number of open descriptors on a file named cokme.log.
//   logging_setup_child policy
//       apply_access_log_policy before configure_logging; prints what the request-error logger got.
//   logging_setup_child crash <logs_dir> <segv|abort|fpe|ill> [raw]
//       enables the crash log, starts a second thread "ts-yardimci" and faults in
//       crash_in_named_function.
//   logging_setup_child start <logs_dir> <version>
//       waits for the end of standard input, then configures logging and enables the crash log as a
//       start of the program does.
//   logging_setup_child log <logs_dir> <message>
//       configures logging and writes one information record.
//   logging_setup_child overflow <logs_dir>
//       enables the crash log and overflows the stack of a thread "ts-calisan" started the program's way.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/logging_setup.hpp"
#include "desktop/threads.hpp"

namespace ls = desktop::logging_setup;
namespace fs = std::filesystem;

int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_dividend = 7;
std::atomic<bool> g_helper_started{false};
int g_never_written[2];

__attribute__((noinline)) void helper_thread_waits() {
  g_helper_started.store(true);
  char byte = 0;
  while (true) {
    if (::read(g_never_written[0], &byte, 1) >= 0) break;
  }
  asm volatile("");
}

__attribute__((noinline)) void crash_in_named_function(const std::string& fault) {
  if (fault == "segv") {
    *g_nowhere = 1;
  } else if (fault == "abort") {
    std::abort();
  } else if (fault == "fpe") {
#if defined(__x86_64__) || defined(__i386__)
    g_zero = g_dividend / g_zero;
#else
    std::raise(SIGFPE);
#endif
  } else if (fault == "ill") {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_trap();
#else
    std::raise(SIGILL);
#endif
  }
  asm volatile("");
}

std::chrono::system_clock::time_point parse_local_time(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr)
    throw std::runtime_error("zaman: " + text);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

int count_open_crash_logs() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == ls::CRASH_LOG_NAME) ++count;
  }
  return count;
}

int run_open(int argc, char** argv) {
  const std::string version = argv[2];
  const auto time = parse_local_time(argv[3]);
  for (int i = 4; i < argc; ++i) {
    std::cout << ls::enable_crash_log(argv[i], version, {.now = [time] { return time; }}).string() << '\n';
  }
  std::cout << "acik=" << count_open_crash_logs() << '\n';
  return 0;
}

int run_policy() {
  ls::apply_access_log_policy();
  const auto handlers = ls::get_logger(ls::REQUEST_ERROR_LOGGER_NAME).handlers();
  const bool discards = handlers.size() == 1 && dynamic_cast<ls::NullHandler*>(handlers[0].get()) != nullptr;
  std::cout << "istek=" << (discards ? "null" : "baska") << " dosya=" << (ls::file_handler() ? "var" : "yok")
            << '\n';
  return 0;
}

int run_crash(int argc, char** argv) {
  // The crash is expected: no core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const bool raw = argc > 4 && std::strcmp(argv[4], "raw") == 0;
  ls::enable_crash_log(argv[2], "1.2.0", {.resolve_names = !raw});
  if (::pipe(g_never_written) != 0) return 3;
  std::thread helper(helper_thread_waits);
  ::pthread_setname_np(helper.native_handle(), "ts-yardimci");
  while (!g_helper_started.load()) std::this_thread::yield();
  crash_in_named_function(argv[3]);
  helper.detach();
  return 4;
}

int run_start(char** argv) {
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {  // the test lets every child go at once by closing the pipe
  }
  ls::configure_logging(argv[2]);
  ls::enable_crash_log(argv[2], argv[3]);
  return 0;
}

int run_log(char** argv) {
  ls::configure_logging(argv[2]).info(argv[3]);
  return 0;
}

volatile int g_depth_limit = -1;  // never reached: the recursion ends in the overflow

// Each call keeps a frame alive across the next call, so the compiler cannot make a loop of it.
__attribute__((noinline)) int overflow_stack(int depth) {
  char frame[1024];
  frame[static_cast<unsigned>(depth) % sizeof frame] = 1;
  asm volatile("" : : "r"(frame) : "memory");
  if (depth == g_depth_limit) return 0;
  const int deeper = overflow_stack(depth + 1);
  asm volatile("" : : "r"(frame) : "memory");
  return deeper + frame[0];
}

__attribute__((noinline)) int run_overflow(char** argv) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ls::enable_crash_log(argv[2], "1.2.0");
  std::thread worker = desktop::threads::start([] {
    ::pthread_setname_np(::pthread_self(), "ts-calisan");
    overflow_stack(0);
  });
  worker.join();
  return 4;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "open" && argc >= 4) return run_open(argc, argv);
  if (mode == "policy") return run_policy();
  if (mode == "crash" && argc >= 4) return run_crash(argc, argv);
  if (mode == "start" && argc >= 4) return run_start(argv);
  if (mode == "log" && argc >= 4) return run_log(argv);
  if (mode == "overflow" && argc >= 3) return run_overflow(argv);
  std::cerr << "kullanım: logging_setup_child open|policy|crash|start|log|overflow ...\n";
  return 2;
}
