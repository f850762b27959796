// Serves the hosted application for tests that drive it from outside (raw sockets, a headless
// browser). A test tool, never shipped.
// Usage: serve_app <data dir>. Runs the program's own start on that directory (logging, lock, launch
// token in TS_SESSION_TOKEN, data checks, migrations, the guarded application on the embedded
// server, its health check); where the program would open its window it prints one line
// "URL <base url>/?t=<token>" and serves until its standard input ends or SIGTERM (or SIGINT)
// arrives, then stops as the program does when its window closes. Exits with the program's code;
// a failed start writes its message to standard error instead of showing a dialog.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>

#include "desktop/main.hpp"

namespace {

// Blocks until standard input ends or one of `signals` (blocked in every thread) is pending.
void wait_for_the_end(const sigset_t& signals) {
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  pollfd watched[] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                      {.fd = signal_fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents != 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  ::close(signal_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "kullanım: serve_app <veri klasörü>\n";
    return 64;
  }
  // Blocked before any thread exists, so every thread inherits the mask and only the wait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  using namespace desktop::main;
  Stages stages = real_stages();
  stages.show_error = [](const std::string& title, const std::string& text) {
    std::cerr << title << ": " << text << std::endl;
  };
  stages.serve = [&signals](const desktop::paths::AppPaths& paths, const std::string& token, bool) {
    ServeStages serve_stages = real_serve_stages();
    serve_stages.open_window = [&signals](const std::string& url, const fs::path&) {
      std::cout << "URL " << url << std::endl;
      wait_for_the_end(signals);
    };
    return serve(paths, token, false, serve_stages);
  };
  return run(std::vector<std::string>{std::string("--data-dir=") + argv[1]}, stages);
}
