#include "desktop/dialogs.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <string_view>

#include "desktop/logging_setup.hpp"
#include "desktop/process.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace desktop::dialogs {
namespace {

constexpr const char* ERROR_LINE = "{} — {}";
constexpr const char* DIALOG_FAILED_WARNING = "Görsel ileti gösterilemedi ({}).";

#ifdef _WIN32
// MB_ICONERROR | MB_SETFOREGROUND with the default MB_OK: one OK button, in front.
constexpr unsigned int MB_FLAGS = 0x10010;
static_assert(MB_FLAGS == static_cast<unsigned int>(MB_ICONERROR | MB_SETFOREGROUND | MB_OK));
#endif

logging_setup::Logger& logger() { return logging_setup::get_logger(LOGGER_NAME); }

}  // namespace

namespace detail {

// kdialog has no switch for plain text and guesses whether a text is markup, so the text is always
// given as markup that shows it literally: a path holding "&" or "<" then reads as it is.
std::string kdialog_literal_text(std::string_view message) {
  std::string text = "<qt>";
  char previous = '\n';
  for (const char c : message) {
    // Markup folds runs of blanks into one; a path may hold two in a row.
    if (c == ' ' && (previous == ' ' || previous == '\n')) {
      text += "&nbsp;";
      previous = c;
      continue;
    }
    previous = c;
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      case '\n': text += "<br>"; break;
      default: text += c;
    }
  }
  return text + "</qt>";
}

}  // namespace detail

namespace {

// zenity reads the text as markup unless told not to.
std::array<std::vector<std::string>, 2> dialog_commands(const std::string& title,
                                                         const std::string& message) {
  return {{
      {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message},
      {"kdialog", "--error", detail::kdialog_literal_text(message), "--title", title},
  }};
}

#ifdef _WIN32
using environment::widen;
#endif

}  // namespace

namespace detail {

bool run_dialog_command(const std::vector<std::string>& argv, const RunDialogOptions& options) {
  try {
    const auto result = process::run(argv, {.timeout = options.timeout, .environ = options.environ});
    return result.outcome == process::Outcome::Exited;
  } catch (const std::exception&) {
    return false;
  }
}

bool show_windows_message_box(const std::string& title, const std::string& message) {
#ifdef _WIN32
  try {
    // Looked up at run time: a Windows without user32 (Server Core) must still start and log.
    HMODULE user32 = ::LoadLibraryW(L"user32.dll");
    if (user32 == nullptr) return false;
    using MessageBoxWType = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    // Through a generic function pointer: FARPROC and the real signature differ on purpose.
    const auto message_box = reinterpret_cast<MessageBoxWType>(
        reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
    if (message_box != nullptr) {
      const std::wstring text = widen(message);
      const std::wstring caption = widen(title);
      message_box(nullptr, text.c_str(), caption.c_str(), MB_FLAGS);
    }
    ::FreeLibrary(user32);
    return message_box != nullptr;
  } catch (...) {
    return false;
  }
#else
  (void)title;
  (void)message;
  return false;
#endif
}

}  // namespace detail

void show_error(const std::string& title, const std::string& message,
                const ShowErrorOptions& options) noexcept {
  try {
    logger().error(fmt::format(ERROR_LINE, title, message));
  } catch (...) {
  }

  try {
    const std::string platform = options.platform ? *options.platform : environment::current_platform();
    if (environment::is_windows(platform)) {
      bool shown = false;
      try {
        shown = options.message_box ? options.message_box(title, message)
                                    : detail::show_windows_message_box(title, message);
      } catch (...) {
      }
      if (shown) return;
    }

    const DialogRunner& runner = options.runner;
    for (const auto& argv : dialog_commands(title, message)) {
      try {
        if (runner ? runner(argv) : detail::run_dialog_command(argv)) return;
      } catch (...) {
        try {
          logger().warning(fmt::format(DIALOG_FAILED_WARNING, argv.front()));
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
}

}  // namespace desktop::dialogs
