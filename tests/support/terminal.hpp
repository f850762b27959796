#pragma once
// A program on a pseudo-terminal of its own, driven as a user at a terminal would: the test waits for
// the text it expects (never for a time), types, and reads everything the terminal showed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace test_support {

inline constexpr std::chrono::seconds kTerminalDeadline{120};

class TerminalProgram {
 public:
  // Starts `argv` (no shell) as the session leader of a new pseudo-terminal, which is its standard
  // input, output and error. `environ` replaces the whole environment.
  TerminalProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environ,
                  const fs::path& working_dir);
  ~TerminalProgram();  // kills a program still running
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Reads until `text` shows after the point the previous wait stopped at, and moves that point past
  // it. False when the deadline passes or the terminal closes first.
  bool wait_for(std::string_view text, std::chrono::seconds deadline = kTerminalDeadline);
  // Types the keys as they are ("\n" is Enter, "\x04" Ctrl+D, "\x03" Ctrl+C).
  void type(std::string_view keys);
  // Whether the terminal echoes what is typed now.
  bool echoes() const;
  // For a change of mode that shows no text: asks the terminal until it echoes as `on` says. False at
  // the deadline.
  bool wait_for_echo(bool on, std::chrono::seconds deadline = kTerminalDeadline) const;
  pid_t pid() const { return pid_; }

  // Reads everything up to the program's end and waits for it; a program still running at the
  // deadline is killed (exit_code -1, signal SIGKILL). `out` is the whole output.
  ProcessResult finish(std::chrono::seconds deadline = kTerminalDeadline);

  // What the terminal showed so far, with its "\r\n" line ends as "\n".
  std::string output() const;

 private:
  // False once the terminal has closed or the deadline passed.
  bool read_more(std::chrono::steady_clock::time_point deadline);

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  bool reaped_ = false;
  std::string raw_;
  std::size_t waited_ = 0;  // in output()
};

}  // namespace test_support
