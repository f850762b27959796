// The built program opens its window on an Xvfb display of the test's own, and the test acts as the
// user and the window manager: it looks at the window, starts a second copy, follows a test page
// through the bridge and a foreign link, opens the print dialog and closes the window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/errors.hpp"
#include "desktop/lock.hpp"
#include "e2e/program.hpp"
#include "support/desktop_session.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: Chromium starting on a busy machine with two cores. Only a hang reaches them.
constexpr auto kWindowDeadline = 120s;
constexpr auto kEventDeadline = 60s;
// The bound the program promises between a close request and its end.
constexpr auto kCloseBound = 2s;

std::string log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

// Painted: text and shapes, not one flat colour.
bool looks_painted(const test_support::Picture& picture) { return picture.distinct_colours() >= 32; }

// The program on the test's display, with its log echo and Chromium's chatter in a file.
struct Started {
  fs::path root;
  std::map<std::string, std::string> environ;
  std::unique_ptr<test_support::Child> child;
};

Started start_program(const TempDir& temp, const test_support::Xvfb& xvfb,
                      const std::map<std::string, std::string>& extra = {}) {
  Started started{temp / "veri", e2e::base_environ(temp), nullptr};
  started.environ["DISPLAY"] = xvfb.display();
  started.environ["PATH"] = e2e::fake_zenity(temp).string() + ":/usr/bin:/bin";
  for (const auto& [name, value] : extra) started.environ[name] = value;
  started.child = std::make_unique<test_support::Child>(
      std::vector<std::string>{TS_PROGRAM, "--data-dir", started.root.string()},
      test_support::ChildOptions{.environ = started.environ, .working_dir = temp.path(), .output = temp / "cikti.txt"});
  return started;
}

// Closes the window as a window manager would and reports how long the program took to end.
void close_and_expect_exit_zero(test_support::XConnection& x, test_support::WindowId window, Started& started,
                                const TempDir& temp) {
  const auto asked = std::chrono::steady_clock::now();
  x.request_close(window);
  const auto status = started.child->wait_for_exit(kCloseBound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(status.has_value()) << "still running " << kCloseBound.count() << " s after the close request\n"
                                  << test_support::read_file(temp / "cikti.txt");
  EXPECT_EQ(*status, 0) << test_support::read_file(temp / "cikti.txt");
  ::testing::Test::RecordProperty("close_to_exit_ms", static_cast<int>(took.count()));
  std::printf("kapatma isteğinden çıkışa: %lld ms\n", static_cast<long long>(took.count()));
}

// A loopback port that accepts connections but never answers: another origin than the program's.
class ForeignOrigin {
 public:
  ForeignOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("dinlenemedi");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ForeignOrigin() { ::close(fd_); }
  int port() const { return port_; }
  bool was_contacted() const {
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(WindowOnXvfb, ShowsTheSetUpPageRefusesASecondCopyAndClosesCleanly) {
  test_support::Xvfb xvfb;
  test_support::XConnection x(xvfb.display());
  TempDir temp;
  auto started = start_program(temp, xvfb);

  const auto window = x.wait_for_window("Tirvan Durov", kWindowDeadline);
  ASSERT_TRUE(window.has_value()) << test_support::read_file(temp / "cikti.txt");
  EXPECT_EQ(x.size(*window), std::make_pair(1280, 860));
  const auto picture = x.wait_for_picture(*window, looks_painted, kEventDeadline);
  ASSERT_TRUE(picture.has_value()) << "the window stayed blank";
  // Kept beside the test for a person to look at.
  picture->write_ppm(fs::current_path() / "window_setup_page.ppm");

  // A second start while the window is open.
  const auto second = e2e::run_program(temp, {"--data-dir", started.root.string()},
                                       {{"PATH", started.environ["PATH"]}, {"DISPLAY", xvfb.display()}});
  EXPECT_EQ(second.exit_code, 2) << second.err;
  EXPECT_NE(test_support::read_file(temp / "zenity.txt").find("--title=Tirvan Durov zaten çalışıyor\n"),
            std::string::npos);

  close_and_expect_exit_zero(x, *window, started, temp);
  desktop::lock::SingleInstanceLock lock(started.root / "instance.lock");
  EXPECT_NO_THROW(lock.acquire()) << "the lock is free once the program has ended";
  lock.release();

  const std::string log = log_of(started.root);
  EXPECT_NE(log.find("INFO tirvan_vezav.window Pencere açılıyor (qt)."), std::string::npos) << log;
  const fs::path profile = started.root / "cache" / "webview";
  EXPECT_TRUE(fs::is_directory(profile) && !fs::is_empty(profile)) << "the engine's profile lives in the storage directory";
}

TEST(WindowOnXvfb, ATestPageGetsTheBridgesAnswerAndALinkLeavesForTheBrowser) {
  test_support::Xvfb xvfb;
  test_support::XConnection x(xvfb.display());
  TempDir temp;
  ForeignOrigin foreign;
  const std::string foreign_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/dis?konu=1";

  // The page paints itself blue, green once the bridge has answered false (what it answers off
  // Windows), red for any other answer; then follows a link to another origin and asks to print.
  const fs::path page = temp / "sayfa";
  test_support::write_file(page / "index.html",
                           "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
                           "href=\"/sayfa.css\"></head><body><a id=\"dis\" href=\"" +
                               foreign_url + "\">dış bağlantı</a><script src=\"/sayfa.js\"></script></body></html>");
  test_support::write_file(page / "sayfa.css", "html, body { margin: 0; height: 100%; background: #0000ff; }\n");
  test_support::write_file(page / "sayfa.js",
                           "const paint = (colour) => { document.body.style.background = colour; };\n"
                           "new QWebChannel(qt.webChannelTransport, (channel) => {\n"
                           "  channel.objects.titleBar.set_titlebar_theme(true, (answer) => {\n"
                           "    paint(answer === false ? '#00ff00' : '#ff0000');\n"
                           "    document.getElementById('dis').click();\n"
                           "    setTimeout(() => window.print(), 0);\n"
                           "  });\n"
                           "});\n");
  const fs::path opened = temp / "xdg-open.fifo";
  ASSERT_EQ(::mkfifo(opened.c_str(), 0600), 0);
  test_support::write_script(temp / "bin" / "xdg-open", "printf '%s\\n' \"$1\" > '" + opened.string() + "'\n");

  auto started = start_program(temp, xvfb, {{"TS_FRONTEND_DIR", page.string()}});
  const auto window = x.wait_for_window("Tirvan Durov", kWindowDeadline);
  ASSERT_TRUE(window.has_value()) << test_support::read_file(temp / "cikti.txt");

  const auto answered = x.wait_for_picture(
      *window, [](const test_support::Picture& p) { return p.share_of(0x00ff00) > 0.9 || p.share_of(0xff0000) > 0.9; },
      kEventDeadline);
  ASSERT_TRUE(answered.has_value()) << "the page never heard from the bridge";
  EXPECT_GT(answered->share_of(0x00ff00), 0.9) << "the bridge answered something other than false";

  EXPECT_EQ(test_support::read_fifo_line(opened, kEventDeadline), foreign_url) << "handed to the default browser";

  const auto dialog = x.wait_for_window("Yazdır", kEventDeadline);
  ASSERT_TRUE(dialog.has_value()) << "window.print() opens the print dialog";
  // A window with a modal dialog open ignores a close request: the dialog goes first.
  x.request_close(*dialog);
  ASSERT_TRUE(x.wait_until_gone(*dialog, kEventDeadline)) << "the print dialog closes like any window";

  // Still the test page, which never left its origin.
  const auto after = x.wait_for_picture(
      *window, [](const test_support::Picture& p) { return p.share_of(0x00ff00) > 0.9; }, kEventDeadline);
  EXPECT_TRUE(after.has_value());
  close_and_expect_exit_zero(x, *window, started, temp);
  EXPECT_FALSE(foreign.was_contacted()) << "the window itself never went to the other origin";
  const std::string log = log_of(started.root);
  EXPECT_NE(log.find("INFO tirvan_vezav.window Başka bir site varsayılan tarayıcıda açılıyor: http://127.0.0.1:" +
                     std::to_string(foreign.port()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("konu=1"), std::string::npos) << "no query string in the log";
}
