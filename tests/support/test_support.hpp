#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A small "#!/bin/sh" program standing in for an outside one (zenity, kdialog, ...).
void write_script(const fs::path& path, const std::string& body);

// The lines of a text, without their line ends (a last line need not have one).
std::vector<std::string> lines_of(const std::string& text);

// The parts of a text separated (and ended) by NUL bytes, as `printf '%s\0'` writes arguments.
std::vector<std::string> split_nul(const std::string& text);

// The names in `dir` that begin with `prefix`, sorted; none when `dir` does not exist.
std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix = "");

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Replaces the whole environment when given; otherwise the child inherits ours.
  std::optional<std::map<std::string, std::string>> environ;
  std::optional<fs::path> working_dir;
  std::string stdin_text;
};

// Runs a program directly (no shell), waits for it and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program running in another process, talked to line by line over its standard input and output
// (its standard error is ours); killed and waited for at the end when still running.
class PipedProcess {
 public:
  // `environ` replaces the whole environment when given.
  explicit PipedProcess(const std::vector<std::string>& argv,
                        const std::optional<std::map<std::string, std::string>>& environ = std::nullopt);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Blocks until the child has written a whole line; empty at the end of its output.
  std::string read_line();
  // Throws std::system_error when the child no longer reads.
  void write_line(const std::string& line);
  void close_input();
  void kill(int signal);
  // The raw wait status.
  int wait();

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace test_support
