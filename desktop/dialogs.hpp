#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/environment.hpp"

namespace desktop::dialogs {

inline constexpr const char* LOGGER_NAME = "tirvan_vezav.dialogs";
inline constexpr std::chrono::seconds DIALOG_TIMEOUT{60};

// Takes an argument vector, the program name first; true when the dialog was shown.
using DialogRunner = std::function<bool(const std::vector<std::string>&)>;
// Takes the title and the message; false when the message box cannot be called at all.
using MessageBoxFunction = std::function<bool(const std::string&, const std::string&)>;

struct ShowErrorOptions {
  std::optional<std::string> platform{};  // default: the running platform
  DialogRunner runner{};                  // default: zenity or kdialog found on PATH, 60 s each
  MessageBoxFunction message_box{};       // default: MessageBoxW, where there is one
};

// Logs the error, then shows it in the first way that works: the message box on Windows, else
// zenity, else kdialog. Blocks until the dialog is closed; never throws.
void show_error(const std::string& title, const std::string& message,
                const ShowErrorOptions& options = {}) noexcept;

namespace detail {

struct RunDialogOptions {
  std::chrono::milliseconds timeout = DIALOG_TIMEOUT;
  std::optional<environment::Environ> environ{};  // default: the process environment
};

// The default runner: true when the program ran and ended before the timeout, whatever its exit
// status; false when it is not on PATH, cannot be started, or had to be killed.
bool run_dialog_command(const std::vector<std::string>& argv, const RunDialogOptions& options = {});

// The message as kdialog markup that shows every character literally, line breaks included.
std::string kdialog_literal_text(std::string_view message);

// True once MessageBoxW has been called; false when it cannot be (always, off Windows).
bool show_windows_message_box(const std::string& title, const std::string& message);

}  // namespace detail

}  // namespace desktop::dialogs
