#pragma once
// A desktop for whole-process window tests: an Xvfb server of the test's own on a free display, a
// connection that watches for windows and their pictures as a window manager would, and a child
// process that runs on while the test looks at it. Every wait is for an event, with a deadline
// that only turns a hang into a failure.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Xvfb on the first free display (it picks and reports the number itself); killed on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// A window's picture: 0xRRGGBB per pixel, row after row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  size_t distinct_colours() const;
  // The share of pixels of exactly this colour, 0 to 1.
  double share_of(std::uint32_t colour) const;
  void write_ppm(const fs::path& path) const;
};

using WindowId = unsigned long;

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The first top-level window titled `title` to be mapped from now on; absent at the deadline.
  std::optional<WindowId> wait_for_window(const std::string& title, std::chrono::milliseconds deadline);
  // Another top-level window mapped from now on, whatever its title; absent at the deadline.
  std::optional<WindowId> wait_for_any_window(std::chrono::milliseconds deadline);
  // The window's picture as soon as `ready` accepts it, looked at again whenever the window is
  // drawn; absent at the deadline.
  std::optional<Picture> wait_for_picture(WindowId window, const std::function<bool(const Picture&)>& ready,
                                          std::chrono::milliseconds deadline);
  Picture picture(WindowId window);
  std::string title(WindowId window);
  std::pair<int, int> size(WindowId window);
  // True once the window has been unmapped or destroyed; false at the deadline.
  bool wait_until_gone(WindowId window, std::chrono::milliseconds deadline);
  // What a window manager sends when the user closes a window: WM_PROTOCOLS / WM_DELETE_WINDOW.
  void request_close(WindowId window);

 private:
  std::optional<WindowId> wait_for_map(const std::function<bool(WindowId)>& wanted,
                                       std::chrono::milliseconds deadline);
  // Reads the events that have arrived: mapped windows are kept in order, damage is reported.
  bool take_events();
  void* display_ = nullptr;
  std::deque<WindowId> mapped_;
  std::vector<WindowId> gone_;
  int damage_event_base_ = 0;
};

struct ChildOptions {
  std::map<std::string, std::string> environ;
  std::optional<fs::path> working_dir;
  fs::path output;  // standard output and error go here
};

// A program running beside the test; killed on destruction if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the program has ended (-1 for a signal); absent at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Reads one line from a FIFO that some other process writes; absent at the deadline.
std::optional<std::string> read_fifo_line(const fs::path& fifo, std::chrono::milliseconds deadline);

}  // namespace test_support
