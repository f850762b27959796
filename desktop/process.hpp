#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/environment.hpp"

namespace desktop::process {

struct FindOptions {
  std::optional<environment::Environ> environ{};  // default: the process environment
  std::optional<std::string> platform{};          // default: the running platform
};

// The program a name stands for: a name with a directory part is taken as it is, a bare name is
// searched in the absolute directories of PATH (with PATHEXT on Windows). Absent when not found.
std::optional<std::filesystem::path> find_program(const std::string& name, const FindOptions& options = {});

enum class Outcome {
  NotFound,  // nothing was started
  Exited,    // ended on its own: see exit_code and signal
  TimedOut,  // still running at the deadline: killed and reaped
};

// How the program ended, also when it was killed at the deadline.
struct Result {
  Outcome outcome = Outcome::NotFound;
  int exit_code = -1;  // the exit status; -1 when ended by a signal or never started
  int signal = 0;      // the signal that ended it (not on Windows)
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout{};  // default: no deadline
  // Used for the search and as the program's whole environment; default: the process environment.
  std::optional<environment::Environ> environ{};
};

// Starts argv[0], found as find_program finds it, with the other elements as its arguments:
// directly, with no shell, inheriting the standard streams. Throws std::invalid_argument for an
// empty argv and std::system_error when the program was found but could not be started.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

namespace detail {
// The command line CreateProcessW is given, quoted so that the program's C runtime splits it back
// into exactly argv.
std::string windows_command_line(const std::vector<std::string>& argv);
}  // namespace detail

}  // namespace desktop::process
