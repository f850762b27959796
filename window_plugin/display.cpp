/*
 * Chooses the Qt platform plugin name before Qt starts. A QT_QPA_PLATFORM value is honoured, and
 * its display is tested only when it names xcb or wayland. Otherwise X11 is tried by opening an
 * XCB connection, then Wayland by connecting to its socket and finding Qt's wayland platform
 * plugin, and reason explains a failure.
 */
#include "window_plugin/display.hpp"

#include <QLibraryInfo>
#include <QString>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace window_plugin::display {
namespace {

// Unset and empty give the same empty string.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool x11_reachable() {
  if (env("DISPLAY").empty()) return false;
  // With a null display name xcb reads DISPLAY. The connection is released whether it failed or
  // not.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reachable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reachable;
}

// A Wayland compositor is a Unix socket named by WAYLAND_DISPLAY, relative to XDG_RUNTIME_DIR.
bool wayland_reachable() {
  const std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) return false;
  // When XDG_RUNTIME_DIR is unset a relative name becomes "/name".
  const std::string path = name.front() == '/' ? name : env("XDG_RUNTIME_DIR") + "/" + name;
  sockaddr_un address{};
  // The path plus its NUL must fit in sun_path.
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return reachable;
}

bool wayland_plugin_present() {
  const auto dir = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(dir) / "platforms" / "libqwayland-generic.so", error);
}

}  // namespace

std::optional<std::string> choose_platform(std::string& reason) {
  const std::string requested = env("QT_QPA_PLATFORM");
  if (!requested.empty()) {
    // Whoever named a platform gets it; only the two that need a display are checked.
    if (requested.rfind("xcb", 0) == 0 && !x11_reachable()) {
      reason = "QT_QPA_PLATFORM=xcb, ama X sunucusuna bağlanılamadı (DISPLAY=" + env("DISPLAY") + ")";
      return std::nullopt;
    }
    if (requested.rfind("wayland", 0) == 0 && !wayland_reachable()) {
      reason = "QT_QPA_PLATFORM=wayland, ama Wayland sunucusuna bağlanılamadı (WAYLAND_DISPLAY=" +
               env("WAYLAND_DISPLAY") + ")";
      return std::nullopt;
    }
    return requested;
  }
  // X11 is preferred when both displays answer.
  if (x11_reachable()) return "xcb";
  if (wayland_reachable() && wayland_plugin_present()) return "wayland";
  // The reason tells "nothing set" apart from "set but unreachable".
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) {
    reason = "ekran yok (DISPLAY ve WAYLAND_DISPLAY tanımlı değil)";
  } else {
    reason = "ekrana bağlanılamadı (DISPLAY=" + env("DISPLAY") + ", WAYLAND_DISPLAY=" + env("WAYLAND_DISPLAY") + ")";
  }
  return std::nullopt;
}

}  // namespace window_plugin::display
