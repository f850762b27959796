/*
 * Runs a program on a pseudo-terminal and reads its output from the master side. forkpty starts
 * the program, and read_more appends raw bytes from the master until the terminal closes or the
 * deadline passes; wait_for and finish both call it. output converts CRLF to LF on each call, and
 * wait_for keeps a cursor into that text so successive waits match in order. finish or the
 * destructor reaps the child, and reaped_ keeps the destructor from killing or waiting again.
 */
#include "support/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

std::string without_carriage_returns(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a CR directly before LF is dropped: "a\r\nb\r" gives "a\nb\r".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

TerminalProgram::TerminalProgram(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& environ, const fs::path& working_dir) {
  // Everything the child needs is made before the fork: after it only exec-safe calls run.
  std::vector<char*> args;
  // These arrays point into argv and env_text, which live until execve.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environ) env_text.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  const std::string dir = working_dir.string();

  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  if (pid_ == 0) {
    // Only chdir, execve and _exit run in the child. Exit code 126 means a bad directory and 127 a
    // failed exec; _exit skips the parent's atexit handlers and stdio buffers.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
}

TerminalProgram::~TerminalProgram() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

bool TerminalProgram::read_more(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline returns false without reading.
    if (left.count() <= 0) return false;
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      raw_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: every descriptor of the program's side is closed.
    closed_ = true;
    return false;
  }
}

bool TerminalProgram::wait_for(std::string_view text, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const std::string shown = output();
    // The search starts at waited_, so text matched by an earlier wait is not matched again.
    // Example: in output "login: ", text "login:" is found at 0, which sets waited_ to 6.
    if (const auto at = shown.find(text, waited_); at != std::string::npos) {
      waited_ = at + text.size();
      return true;
    }
    if (!read_more(until)) return false;
  }
}

void TerminalProgram::type(std::string_view keys) {
  while (!keys.empty()) {
    // Loops over partial writes until every key is sent.
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write to the terminal");
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TerminalProgram::echoes() const {
  termios mode{};
  // On the master side this reads the mode the program's side is in.
  if (::tcgetattr(master_, &mode) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  return (mode.c_lflag & ECHO) != 0;
}

bool TerminalProgram::wait_for_echo(bool on, std::chrono::seconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Echo changes show no text, so this polls the mode and yields the CPU between checks instead of
  // sleeping.
  while (echoes() != on) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::sched_yield();
  }
  return true;
}

ProcessResult TerminalProgram::finish(std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (read_more(until)) {
  }
  ProcessResult result;
  int status = 0;
  // Only a terminal still open at the deadline gets SIGKILL; once it has closed, waitpid waits for
  // the program's own exit.
  if (!closed_) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child reaped so the destructor neither kills it nor waits for it.
  reaped_ = true;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = output();
  return result;
}

std::string TerminalProgram::output() const { return without_carriage_returns(raw_); }

}  // namespace test_support
