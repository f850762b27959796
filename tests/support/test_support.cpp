/*
 * Test helpers for files, environment variables and child processes. TempDir, read_file,
 * write_file and write_script give each test its own scratch files, and ScopedEnv changes one
 * variable and puts it back when it goes out of scope. run_process and PipedProcess both go
 * through make_pipe and spawn: three or two close-on-exec pipes are mapped onto the child's
 * standard streams, and the parent's copies of the child's ends are closed. run_process feeds its
 * input and collects both outputs until the child is waited for, while PipedProcess keeps the
 * pipes open for a conversation line by line.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The process environment, used by spawn when the caller passes no environment of its own.
extern char** environ;

namespace test_support {

// Picks a random name under the temporary directory and retries on a name clash; after 100 clashes
// it gives up.
TempDir::TempDir() {
  std::random_device device;
  const auto base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("ts-test-" + std::to_string(device()));
    // create_directory returns false when the name already exists, which leads to another attempt;
    // other failures throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

// Error codes are swallowed so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  // Restores the owner's rights on the top directory, so removal can still enter it if a test took
  // them away.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // Missing parent directories are created first, so a test can write into nested paths in one
  // call.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checked after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_script(const fs::path& path, const std::string& body) {
  // The script gets mode 0750, so it runs when called directly by path.
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only parts that end in a NUL are kept. For example, "a\0b\0" gives {"a", "b"}, while "a\0b"
// gives {"a"} because the trailing "b" has no NUL after it.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A prefix of "" matches every name. Sorting makes the result independent of directory order.
std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Saves the old value before changing it. A variable that was set to an empty string is put back
  // as empty, not removed.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
// Close-on-exec keeps stray pipe ends out of the child. dup2 clears the flag on the copies placed
// on 0, 1 and 2, so only those survive exec. Without it, a child holding a write end would keep
// the parent from ever seeing end of file.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// Starts argv[0] with `actions`, in `environ` when given and in ours otherwise; posix_spawn's result.
int spawn(const std::vector<std::string>& argv,
          const std::optional<std::map<std::string, std::string>>& environ,
          const posix_spawn_file_actions_t& actions, pid_t& pid) {
  // posix_spawn takes non-const char pointers, hence the const_cast. The strings in argv outlive
  // the call.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> env;
  // Written as ::environ because the parameter of the same name hides the global.
  char** envp = ::environ;
  if (environ) {
    // All strings are built before any pointer is taken, because growing env_text could move their
    // storage.
    for (const auto& [name, value] : *environ) env_text.push_back(name + "=" + value);
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    envp = env.data();
  }
  // args[0] is used as a path; posix_spawn does not search PATH.
  return ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  make_pipe(in_pipe);
  make_pipe(out_pipe);
  make_pipe(err_pipe);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  pid_t pid = 0;
  const int spawned = spawn(argv, options.environ, actions, pid);
  // The parent closes the child's ends of the pipes. Otherwise its own open write ends would keep
  // the output pipes from reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn reports its error as a return value, not through errno.
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
  }

  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input to send, stdin is closed at once, so the child sees end of file right away.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Writing input and reading both outputs in one poll loop keeps either side from blocking on a
  // full pipe. Entries holding -1 are ignored by poll, and the loop ends when all three are
  // closed.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // Any revents value counts, including a hang-up, which then shows up as a read of 0 and
      // closes the descriptor.
      if (fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Input is closed after the last byte or on a write error, which gives the child end of
      // file.
      if (n < 0 || written == options.stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  // Retries only when interrupted by a signal. If it fails for any other reason, status stays 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exactly one of the two results is set. A killed child keeps exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Standard error is not redirected, so the child writes it straight to ours.
PipedProcess::PipedProcess(const std::vector<std::string>& argv,
                           const std::optional<std::map<std::string, std::string>>& environ) {
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int error = spawn(argv, environ, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // On failure both parent ends are closed before throwing. pid_ stays -1.
  if (error != 0) {
    close_input();
    ::close(from_child_);
    throw std::system_error(error, std::generic_category(), "posix_spawn " + argv[0]);
  }
  pid_ = pid;
}

// Input is closed first. If the child was never waited for, it is killed and then reaped.
PipedProcess::~PipedProcess() {
  close_input();
  ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. At end of file or
// on error it returns whatever partial line it has.
std::string PipedProcess::read_line() {
  std::string line;
  char c = 0;
  while (::read(from_child_, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void PipedProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as a failure just like an error.
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::system_error(errno, std::generic_category(), "write");
  }
}

void PipedProcess::close_input() {
  // Safe to call repeatedly; after the first call it does nothing.
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

void PipedProcess::kill(int signal) { ::kill(pid_, signal); }

// Reaping sets pid_ to -1, so the destructor does not kill or wait again.
int PipedProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace test_support
