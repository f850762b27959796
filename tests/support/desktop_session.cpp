/*
 * Runs a private X server and a test-side view of it. Xvfb starts the server and learns its
 * display name through a pipe. XConnection opens that display and watches the root window's
 * children for maps, unmaps and destroys. It uses DAMAGE events to re-read a window's pixels only
 * after the window is drawn. Child spawns the program under test with a pidfd, so its exit can be
 * polled like any descriptor. Each wait here goes through wait_readable on one descriptor with a
 * steady-clock deadline, so waits sleep in poll instead of spinning.
 */
#include "support/desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Captures errno at the moment of the call, so it must be built before anything else can change
// errno.
std::system_error os_error(const char* what) { return std::system_error(errno, std::generic_category(), what); }

// Clamped at 0 so that a passed deadline makes poll return at once, since a negative timeout would
// make poll wait forever. Example: 250 ms left gives 250, and 40 ms late gives 0.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is readable or the deadline passes.
bool wait_readable(int fd, Clock::time_point end) {
  // An interrupted poll is retried with the time then left, so signals neither end the wait early
  // nor stretch it past the deadline.
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(end));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw os_error("poll");
  }
}

// display_ is kept as void* so the header needs no Xlib include; this restores the real type.
Display* dpy(void* display) { return static_cast<Display*>(display); }

// The pointers point into `texts`, which must outlive the result and must not be resized; the
// trailing null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

size_t Picture::distinct_colours() const {
  return std::unordered_set<std::uint32_t>(pixels.begin(), pixels.end()).size();
}

double Picture::share_of(std::uint32_t colour) const {
  // An empty picture gives 0 instead of dividing by zero. Example: 25 matching pixels out of 100
  // give 0.25.
  if (pixels.empty()) return 0;
  return static_cast<double>(std::count(pixels.begin(), pixels.end(), colour)) / static_cast<double>(pixels.size());
}

void Picture::write_ppm(const fs::path& path) const {
  std::ofstream out(path, std::ios::binary);
  // Binary PPM: the text header, then three bytes per pixel in stored order. Example: 0x12AB34 is
  // written as 0x12, 0xAB, 0x34; bits above the low 24 are dropped by the char casts.
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const auto pixel : pixels) {
    const char rgb[3] = {static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8), static_cast<char>(pixel)};
    out.write(rgb, 3);
  }
}

Xvfb::Xvfb() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw os_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes descriptor 3 in the server, which is the descriptor `-displayfd 3` tells
  // Xvfb to write its display number to.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  auto args = c_strings(argv);
  // posix_spawn reports failure by its return value, not errno, so that value is the code thrown
  // below; args[0] must be a full path because posix_spawn does not search PATH.
  const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(failed, std::generic_category(), "Xvfb başlatılamadı");
  }
  // Xvfb writes the display number once it accepts connections.
  const auto end = Clock::now() + std::chrono::seconds(30);
  // Reads one byte at a time up to the newline. The parent closed its write end above, so if Xvfb
  // dies the read returns 0 and the loop stops before the deadline. Example: "12\n" becomes
  // display ":12".
  std::string number;
  while (number.empty() || number.back() != '\n') {
    char c = 0;
    if (!wait_readable(pipe_fds[0], end) || ::read(pipe_fds[0], &c, 1) != 1) break;
    number += c;
  }
  ::close(pipe_fds[0]);
  // A deadline, end of file or read error all leave no trailing newline, and each counts as not
  // ready.
  if (number.empty() || number.back() != '\n') throw std::runtime_error("Xvfb hazır olmadı");
  number.pop_back();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // SIGTERM, then waitpid, so the destructor returns only after the server has ended and been
  // reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

XConnection::XConnection(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("X sunucusuna bağlanılamadı: " + display);
  int error_base = 0;
  // Damage events carry codes offset from damage_event_base_, which take_events needs in order to
  // recognise them.
  if (!XDamageQueryExtension(dpy(display_), &damage_event_base_, &error_base)) {
    throw std::runtime_error("X sunucusunda DAMAGE yok");
  }
  // SubstructureNotify on the root reports map, unmap and destroy of its direct children, the
  // top-level windows. XSync makes the selection take effect before the constructor returns, so a
  // program started afterwards cannot map a window unseen.
  XSelectInput(dpy(display_), DefaultRootWindow(dpy(display_)), SubstructureNotifyMask);
  XSync(dpy(display_), False);
}

XConnection::~XConnection() { XCloseDisplay(dpy(display_)); }

std::string XConnection::title(WindowId window) {
  Display* d = dpy(display_);
  // The UTF-8 _NET_WM_NAME is tried first; its length 1024 is in 32-bit units, and for an 8-bit
  // property `count` is the byte count. When that gives nothing, WM_NAME is read through
  // XFetchName, and a window with neither gets an empty string.
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (name.empty()) {
    char* fetched = nullptr;
    if (XFetchName(d, window, &fetched) && fetched != nullptr) {
      name = fetched;
      XFree(fetched);
    }
  }
  return name;
}

std::pair<int, int> XConnection::size(WindowId window) {
  XWindowAttributes attributes{};
  // Zero-initialised so a failed query yields 0 by 0.
  XGetWindowAttributes(dpy(display_), window, &attributes);
  return {attributes.width, attributes.height};
}

bool XConnection::take_events() {
  Display* d = dpy(display_);
  bool damaged = false;
  // XPending flushes output and reads what the server has sent, and the loop drains the whole
  // queue without blocking. Maps queue up in order; unmaps and destroys stay in gone_ for good.
  // Any damage event makes the result true.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) mapped_.push_back(event.xmap.window);
    if (event.type == UnmapNotify) gone_.push_back(event.xunmap.window);
    if (event.type == DestroyNotify) gone_.push_back(event.xdestroywindow.window);
    if (event.type == damage_event_base_ + XDamageNotify) damaged = true;
  }
  return damaged;
}

std::optional<WindowId> XConnection::wait_for_map(const std::function<bool(WindowId)>& wanted,
                                                  std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  // Each queued map is consumed whether or not it matches, so a rejected window is not offered to
  // a later wait. Events already in Xlib's queue are handled before blocking, because they would
  // not make the socket readable again.
  for (;;) {
    take_events();
    while (!mapped_.empty()) {
      const WindowId window = mapped_.front();
      mapped_.pop_front();
      if (wanted(window)) return window;
    }
    if (!wait_readable(ConnectionNumber(dpy(display_)), end)) return std::nullopt;
  }
}

std::optional<WindowId> XConnection::wait_for_window(const std::string& title_text, std::chrono::milliseconds deadline) {
  return wait_for_map([&](WindowId window) { return title(window) == title_text; }, deadline);
}

std::optional<WindowId> XConnection::wait_for_any_window(std::chrono::milliseconds deadline) {
  return wait_for_map([](WindowId) { return true; }, deadline);
}

Picture XConnection::picture(WindowId window) {
  Display* d = dpy(display_);
  // Captures the whole window at its current size; the mask keeps 24 bits of each pixel value, and
  // the reserve multiplies in size_t so a large window cannot overflow int.
  const auto [width, height] = size(window);
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
  if (image == nullptr) throw std::runtime_error("pencerenin resmi alınamadı");
  Picture out{width, height, {}};
  out.pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return out;
}

std::optional<Picture> XConnection::wait_for_picture(WindowId window, const std::function<bool(const Picture&)>& ready,
                                                     std::chrono::milliseconds deadline) {
  Display* d = dpy(display_);
  // ReportNonEmpty sends one notify when the damage region turns from empty to non-empty.
  // Subtracting all damage before each capture re-arms it, so drawing during or after a capture
  // brings a fresh event and a new look.
  const Damage damage = XDamageCreate(d, window, XDamageReportNonEmpty);
  const auto end = Clock::now() + deadline;
  std::optional<Picture> result;
  // drawn starts true so a window that is already fully drawn is checked at once, without waiting
  // for damage.
  for (bool drawn = true;;) {
    if (drawn) {
      XDamageSubtract(d, damage, None, None);
      Picture now = picture(window);
      if (ready(now)) {
        result = std::move(now);
        break;
      }
    }
    // After damage the loop captures again without polling; otherwise it blocks on the connection
    // until an event arrives or the deadline passes.
    drawn = take_events();
    if (!drawn && !wait_readable(ConnectionNumber(d), end)) break;
  }
  XDamageDestroy(d, damage);
  // XSync makes the server handle the destroy before return, so the damage object does not outlive
  // this wait.
  XSync(d, False);
  return result;
}

bool XConnection::wait_until_gone(WindowId window, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    take_events();
    // gone_ is never cleared, so a window unmapped or destroyed before this call is found at once.
    if (std::find(gone_.begin(), gone_.end(), window) != gone_.end()) return true;
    if (!wait_readable(ConnectionNumber(dpy(display_)), end)) return false;
  }
}

void XConnection::request_close(WindowId window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW and a timestamp. With no event mask,
  // XSendEvent delivers it to the client that created the window. XFlush sends it now, as nothing
  // waits for a reply.
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> env_texts;
  // The child's environment is only what the options give; nothing is inherited from the test.
  for (const auto& [name, value] : options.environ) env_texts.push_back(name + "=" + value);
  auto envp = c_strings(env_texts);
  std::vector<std::string> argv_texts = argv;
  auto args = c_strings(argv_texts);
  const std::string output = options.output.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in order: stdin comes from /dev/null, stdout is appended to the output file
  // (created 0644 if missing), then stderr is duplicated from the new stdout, so both streams
  // share one file. The directory changes only for a non-empty working_dir.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "başlatılamadı: " + argv[0]);
  // A pidfd becomes readable when the process ends, which lets wait_for_exit use the same
  // deadline-bounded poll as the other waits.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw os_error("pidfd_open");
}

Child::~Child() {
  // Only a child whose status was never collected is killed and reaped.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(pidfd_);
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds deadline) {
  // The status is cached because a process can be reaped only once.
  if (status_) return status_;
  if (!wait_readable(pidfd_, Clock::now() + deadline)) return std::nullopt;
  int status = 0;
  // This waitpid does not block, because the readable pidfd shows the child has ended.
  if (::waitpid(pid_, &status, 0) != pid_) throw os_error("waitpid");
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

std::optional<std::string> read_fifo_line(const fs::path& fifo, std::chrono::milliseconds deadline) {
  // Opened for writing too, so that a writer coming and going never reads as the end.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw os_error("open fifo");
  const auto end = Clock::now() + deadline;
  std::string line;
  std::optional<std::string> result;
  // Reads one byte at a time and stops at the first newline, which is left out of the result.
  // Example: "ready\n" gives "ready", while a partial line at the deadline gives nothing. EAGAIN
  // after poll reported readable just polls again.
  while (!result && wait_readable(fd, end)) {
    char c = 0;
    const auto got = ::read(fd, &c, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    if (c == '\n') {
      result = line;
    } else {
      line += c;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace test_support
