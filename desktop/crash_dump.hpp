#pragma once
#include <cstddef>

namespace desktop::crash_dump {

struct InstallOptions {
  // After a fault, functions, files and lines are named in a helper process; false writes only the
  // raw "module+offset" lines that are the fallback when that process fails.
  bool resolve_names = true;
};

// On a fatal fault (SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT; on Windows an unhandled exception)
// writes the fault's name and the stack of every thread to `fd`, code locations only, then lets the
// process die of the original fault. `fd` stays open for the rest of the process. Under
// AddressSanitizer nothing is installed: the sanitizer reports the faults itself.
void install(int fd, const InstallOptions& options = {});

// What a thread needs for the dumper to report a fault on it, a stack overflow included: an alternate
// signal stack (on Windows a stack reserve for the exception handler). Made by prepare_thread on the
// thread itself and given back when the object ends, which must happen on that same thread.
class PreparedThread {
 public:
  PreparedThread() = default;
  ~PreparedThread();
  PreparedThread(PreparedThread&& other) noexcept;
  PreparedThread& operator=(PreparedThread&&) = delete;
  PreparedThread(const PreparedThread&) = delete;
  PreparedThread& operator=(const PreparedThread&) = delete;

 private:
  friend PreparedThread prepare_thread();
  void* alternate_stack_ = nullptr;  // ours to give back; null when the thread had one already
};

// Prepares the calling thread; does nothing where the thread is prepared already or under
// AddressSanitizer.
[[nodiscard]] PreparedThread prepare_thread();

// Writes everything or returns false; safe inside a signal handler.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace desktop::crash_dump
