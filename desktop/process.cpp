/*
 * Turns a program name into a file and runs it without a shell, on Windows or POSIX. find_program
 * builds the candidate file names (PATHEXT extensions on Windows) and tries them as a path or in
 * each rooted PATH directory. The platform it judges by may differ from the one it runs on. run
 * then hands the found path to the platform's start_and_wait: CreateProcessW with a command line
 * quoted by detail::windows_command_line, or posix_spawn with an ExitWatch thread enforcing the
 * deadline. Either way the child is reaped before the Result is returned.
 */
#include "desktop/process.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "desktop/file_names.hpp"
#include "desktop/threads.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwctype>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace desktop::process {
namespace {

namespace fs = std::filesystem;

// What confstr(_CS_PATH) gives on glibc; used when PATH is missing altogether.
constexpr const char* DEFAULT_POSIX_PATH = "/bin:/usr/bin";
// Taken when PATHEXT is missing or empty.
constexpr const char* DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD";


std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Environment names are case-insensitive on Windows ("Path").
std::optional<std::string> variable(const environment::Environ& environ, const std::string& name,
                                     bool windows) {
  // An exact match wins; on Windows the first key that matches case-insensitively in iteration
  // order is used otherwise.
  if (const auto found = environ.find(name); found != environ.end()) return found->second;
  if (windows) {
    const auto wanted = lower(name);
    for (const auto& [key, value] : environ) {
      if (lower(key) == wanted) return value;
    }
  }
  return std::nullopt;
}

// Empty parts are kept: "a::b" gives {"a", "", "b"}, and "" gives {""}. At the last part end is
// npos, so substr takes the rest.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Empty and relative PATH entries would make the result depend on the working directory.
bool is_rooted(const std::string& directory, bool windows) {
  // "/usr/bin" is rooted on both platforms, "\\share" and "C:\bin" only on Windows, and "C:bin" or
  // "" on neither.
  if (directory.empty()) return false;
  if (directory[0] == '/') return true;
  if (!windows) return false;
  if (directory[0] == '\\') return true;
  return directory.size() >= 3 && std::isalpha(static_cast<unsigned char>(directory[0])) &&
         directory[1] == ':' && (directory[2] == '\\' || directory[2] == '/');
}

bool is_program_file(const fs::path& candidate, bool windows) {
  std::error_code ignored;
  if (!fs::is_regular_file(candidate, ignored)) return false;
#ifdef _WIN32
  (void)windows;
  return true;
#else
  // On POSIX, when judging for Windows, the execute bit is not checked, since Windows files have
  // none.
  return windows || ::access(candidate.c_str(), X_OK) == 0;
#endif
}

std::vector<std::string> windows_extensions(const environment::Environ& environ) {
  const auto pathext = variable(environ, "PATHEXT", true);
  std::vector<std::string> extensions;
  for (auto& extension : split(pathext && !pathext->empty() ? *pathext : DEFAULT_PATHEXT, ';')) {
    // Empty entries from ";;" or a trailing ";" are dropped, so no bare name is tried.
    if (!extension.empty()) extensions.push_back(std::move(extension));
  }
  return extensions;
}

// The file names a bare name may have: on Windows a name already ending in a PATHEXT extension
// stands for itself, any other gets each extension in turn.
std::vector<std::string> candidate_names(const std::string& name, const environment::Environ& environ,
                                          bool windows) {
  if (!windows) return {name};
  const auto extensions = windows_extensions(environ);
  const auto lowered = lower(name);
  for (const auto& extension : extensions) {
    const auto ext = lower(extension);
    // The name must be longer than the extension: "tool.EXE" stands for itself, while ".exe" alone
    // gets each extension appended.
    if (lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0) {
      return {name};
    }
  }
  std::vector<std::string> names;
  for (const auto& extension : extensions) names.push_back(name + extension);
  return names;
}

#ifdef _WIN32

using environment::widen;

// Batch files run through cmd.exe, which parses the arguments again: that would be a shell.
bool needs_command_interpreter(const fs::path& program) {
  std::wstring extension = program.extension().wstring();
  for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L".bat" || extension == L".cmd";
}

Result start_and_wait(const fs::path& program, const std::vector<std::string>& argv,
                       const std::optional<environment::Environ>& environ,
                       std::optional<std::chrono::milliseconds> timeout) {
  if (needs_command_interpreter(program)) {
    // Refused before anything starts, with the same error type as a failed start.
    throw std::system_error(ERROR_BAD_EXE_FORMAT, std::system_category(), "CreateProcessW " + argv.front());
  }
  std::wstring command_line = widen(detail::windows_command_line(argv));
  std::wstring block;
  if (environ) {
    for (const auto& [name, value] : *environ) {
      block += widen(name + "=" + value);
      block.push_back(L'\0');
    }
    // Each "name=value" ends in a NUL and the block in one more NUL.
    if (block.empty()) block.push_back(L'\0');  // an empty block still ends in two NULs
    block.push_back(L'\0');
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring application = program.wstring();
  // The program path is given explicitly, so CreateProcessW searches nothing. The command line
  // buffer is passed writable because CreateProcessW may modify it.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environ ? block.data() : nullptr, nullptr, &startup,
                        &info)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateProcessW " + argv.front());
  }
  ::CloseHandle(info.hThread);
  Result result{.outcome = Outcome::Exited};
  const DWORD wait_ms =
      timeout ? static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0)) : INFINITE;
  // After TerminateProcess the wait makes sure the exit code read below is final, which is then 1.
  if (::WaitForSingleObject(info.hProcess, wait_ms) == WAIT_TIMEOUT) {
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    result.outcome = Outcome::TimedOut;
  }
  DWORD code = 0;
  // If the exit code cannot be read, exit_code keeps -1.
  if (::GetExitCodeProcess(info.hProcess, &code)) result.exit_code = static_cast<int>(code);
  ::CloseHandle(info.hProcess);
  return result;
}

#else

// Waits without reaping, so that the kill at the deadline can never reach a recycled pid. A child
// still running when the watch ends is killed, on every path.
class ExitWatch {
 public:
  // thread_ is declared last, so the watch starts only after the mutex, condition and flag exist.
  explicit ExitWatch(pid_t pid) : pid_(pid), thread_(threads::start([this] { watch(); })) {}
  ~ExitWatch() {
    {
      std::lock_guard lock(mutex_);
      // Because watch() uses WNOWAIT, the child is still unreaped here, so its pid cannot have
      // been reused. join then waits for waitid to see the killed child end.
      if (!ended_) ::kill(pid_, SIGKILL);
    }
    thread_.join();
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns false if the deadline passes before the child ends.
    return ended_changed_.wait_until(lock, deadline, [this] { return ended_; });
  }

 private:
  void watch() {
    siginfo_t info{};
    // Retries only on EINTR. Any other failure also ends the watch, as if the child had ended.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
  }

  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread thread_;
};

// Returns the raw wait status, or -1 on an error other than EINTR.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Result start_and_wait(const fs::path& program, const std::vector<std::string>& argv,
                       const std::optional<environment::Environ>& environ,
                       std::optional<std::chrono::milliseconds> timeout) {
  std::vector<char*> args;
  // posix_spawn takes non-const pointers; argv outlives the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> entries;
  // Without an explicit environment, a snapshot of the process's own is passed.
  for (const auto& [name, value] : environ ? *environ : environment::snapshot()) {
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // No file actions or attributes, so the standard streams are inherited. The path is used as is,
  // with no PATH search.
  if (const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), envp.data());
      error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawn " + argv.front());
  }

  bool timed_out = false;
  // Without a timeout there is no watch thread; reap below blocks until the child exits.
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    try {
      // The watch's destructor kills a child still running, so a timed-out child is dead before
      // reap.
      ExitWatch watch(pid);
      timed_out = !watch.wait_until(deadline);
    } catch (...) {
      ::kill(pid, SIGKILL);
      // Reached if the watch thread cannot start; the child is killed and reaped so it is not left
      // behind.
      reap(pid);
      throw;
    }
  }
  const int status = reap(pid);
  Result result{.outcome = timed_out ? Outcome::TimedOut : Outcome::Exited};
  // A child killed at the deadline reports signal SIGKILL and exit_code stays -1.
  if (status >= 0) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

#endif

}  // namespace

std::optional<fs::path> find_program(const std::string& name, const FindOptions& options) {
  // An empty name is never found.
  if (name.empty()) return std::nullopt;
  const auto environ = options.environ ? *options.environ : environment::snapshot();
  const bool windows =
      environment::is_windows(options.platform ? *options.platform : environment::current_platform());
  const auto names = candidate_names(name, environ, windows);

  // A slash anywhere, or a backslash on Windows, means the name is taken as a path.
  const bool has_directory =
      name.find('/') != std::string::npos || (windows && name.find('\\') != std::string::npos);
  if (has_directory) {
    for (const auto& candidate : names) {
      const fs::path path = file_names::path_from_utf8(candidate);
      if (is_program_file(path, windows)) return path;
    }
    return std::nullopt;
  }

  const auto path = variable(environ, "PATH", windows);
  // On Windows a missing PATH means no search. On POSIX the default list is used instead, while an
  // empty PATH yields a single "" entry, which is skipped as unrooted.
  if (!path && windows) return std::nullopt;
  for (const auto& directory : split(path ? *path : DEFAULT_POSIX_PATH, windows ? ';' : ':')) {
    if (!is_rooted(directory, windows)) continue;
    for (const auto& candidate : names) {
      const fs::path full = file_names::path_from_utf8(directory) / file_names::path_from_utf8(candidate);
      if (is_program_file(full, windows)) return full;
    }
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run: empty argument vector");
  // Only the environment is passed on; the search judges by the running platform.
  const auto program = find_program(argv.front(), {.environ = options.environ});
  // Not found is a result, not an exception: outcome NotFound, exit_code -1.
  if (!program) return Result{};
  return start_and_wait(*program, argv, options.environ, options.timeout);
}

namespace detail {

// For example, {"a b", "x\"y", "d\"} becomes "a b" "x\"y" d\; an empty argument becomes "".
std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    // An empty argument must be quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless they precede a quote: then each is doubled and the quote escaped.
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  }
  return line;
}

}  // namespace detail

}  // namespace desktop::process
