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

// Writes everything or returns false; safe inside a signal handler.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace desktop::crash_dump
