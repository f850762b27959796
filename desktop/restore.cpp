#include "desktop/restore.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/file_reader.hpp"
#include "desktop/backend_bootstrap.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/environment.hpp"
#include "desktop/file_names.hpp"
#include "desktop/lock.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/utf8.hpp"
#include "webapp/application.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace desktop::restore {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";
constexpr std::uintmax_t KILOBYTE = 1024;

// Set when this mode made the process's console window: only such a window vanishes with the
// process and needs the pause before exit.
bool g_allocated = false;

logging_setup::Logger& log() { return logging_setup::get_logger(LOGGER_NAME); }

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// --- The real console ---

// One line of `stream` without its line end; absent at the end of input. The end of input is taken
// afresh at every call: on a terminal Ctrl+D ends one answer, not every later one.
std::optional<std::string> read_stream_line(std::FILE* stream) {
  std::clearerr(stream);
  std::string line;
  for (;;) {
    const int c = std::fgetc(stream);
    if (c == EOF) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#ifdef _WIN32

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr,
                        nullptr);
  return out;
}

// A program without a console has no standard streams: their descriptor, or its handle, is -2.
HANDLE stream_handle(std::FILE* stream) {
  const int fd = ::_fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1 || handle == -2) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(handle);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

bool has_standard_streams() {
  const auto usable = [](std::FILE* stream) {
    const HANDLE handle = stream_handle(stream);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  };
  return usable(stdin) && usable(stdout);
}

// The console takes UTF-16 whatever its code page; anything else gets the UTF-8 bytes.
void write_text(std::string_view text) {
  std::fflush(stdout);
  const HANDLE out = stream_handle(stdout);
  if (is_console(out)) {
    const std::wstring wide = environment::widen(std::string(text));
    DWORD written = 0;
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr wchar_t CONSOLE_END_OF_INPUT = 0x1A;  // Ctrl+Z

std::optional<std::string> read_line() {
  const HANDLE in = stream_handle(stdin);
  if (!is_console(in)) return read_stream_line(stdin);
  std::wstring line;
  std::array<wchar_t, 256> buffer{};
  for (;;) {
    DWORD count = 0;
    if (!::ReadConsoleW(in, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) || count == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    line.append(buffer.data(), count);
    if (line.back() == L'\n') break;
  }
  if (!line.empty() && line.front() == CONSOLE_END_OF_INPUT) return std::nullopt;
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return narrow(line);
}

std::optional<std::string> read_password(std::string_view prompt) {
  write_text(prompt);
  std::u16string typed = detail::read_password_keys([] { return static_cast<char16_t>(::_getwch()); });
  write_text("\n");
  std::string answer = narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(typed.data()), typed.size()));
  OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
  return answer;
}

#else

bool has_standard_streams() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

void write_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> read_line() { return read_stream_line(stdin); }

// The terminal's echo is off only while the password is read. The mode to put back is kept where a
// signal handler can reach it: a signal that ends or stops the process puts the echo back first, and
// a continued process switches it off again before the rest of the password is typed.
int g_terminal = -1;
termios g_saved_mode{};
termios g_hidden_mode{};

constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only async-signal-safe calls: the handlers use it.
void take_default_action(int signal, struct sigaction* previous) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, previous);
}

// The echo comes back with the input queue emptied first, as the terminal's own Ctrl+C and Ctrl+Z
// do: a half-typed password is neither echoed late nor left for the shell to read as a command.
// (TCSAFLUSH would not do: it leaves bytes the terminal has not yet taken in, and they are echoed.)
extern "C" void restore_and_end(int signal) {
  const int saved_errno = errno;
  ::tcflush(g_terminal, TCIFLUSH);
  ::tcsetattr(g_terminal, TCSANOW, &g_saved_mode);
  take_default_action(signal, nullptr);
  // Blocked while this handler runs: delivered with the default action once it returns.
  ::raise(signal);
  errno = saved_errno;
}

extern "C" void restore_and_stop(int signal) {
  const int saved_errno = errno;
  ::tcflush(g_terminal, TCIFLUSH);
  ::tcsetattr(g_terminal, TCSANOW, &g_saved_mode);
  struct sigaction own {};
  take_default_action(signal, &own);
  ::raise(signal);
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, signal);
  // The process stops here and goes on from here when continued.
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::sigaction(signal, &own, nullptr);
  ::tcsetattr(g_terminal, TCSANOW, &g_hidden_mode);
  errno = saved_errno;
}

class EchoOff {
 public:
  // Without a terminal on `fd` nothing changes: there is no echo to switch off.
  explicit EchoOff(int fd) {
    termios mode{};
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &mode) != 0) return;
    g_terminal = fd;
    g_saved_mode = mode;
    g_hidden_mode = mode;
    g_hidden_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // Signals whose handling someone else has chosen keep it.
    for (const int signal : ENDING_SIGNALS) take_over(signal, restore_and_end);
    take_over(SIGTSTP, restore_and_stop);
    // Anything typed before the prompt was echoed; it is not taken as the password.
    ::tcsetattr(fd, TCSAFLUSH, &g_hidden_mode);
    engaged_ = true;
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool engaged() const { return engaged_; }

  void restore() {
    if (!engaged_) return;
    engaged_ = false;
    ::tcsetattr(g_terminal, TCSANOW, &g_saved_mode);
    for (const auto& [signal, previous] : taken_) ::sigaction(signal, &previous, nullptr);
    taken_.clear();
  }

 private:
  void take_over(int signal, void (*handler)(int)) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    // The read of the password goes on after a stop and a continue.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) == 0) taken_.emplace_back(signal, previous);
  }

  bool engaged_ = false;
  std::vector<std::pair<int, struct sigaction>> taken_;
};

std::optional<std::string> read_password(std::string_view prompt) {
  EchoOff echo_off(STDIN_FILENO);
  // The echo is off before the prompt shows, so nothing typed after it is echoed.
  write_text(prompt);
  std::optional<std::string> answer = read_line();
  if (echo_off.engaged()) {
    echo_off.restore();
    // The Enter that ended the password was not echoed either.
    write_text("\n");
  }
  return answer;
}

#endif

std::optional<std::string> real_home() {
#ifdef _WIN32
  if (auto profile = environment::get("USERPROFILE"); profile && !profile->empty()) return profile;
  const auto drive = environment::get("HOMEDRIVE"), path = environment::get("HOMEPATH");
  if (drive && path && !path->empty()) return *drive + *path;
  return std::nullopt;
#else
  if (auto home = environment::get("HOME"); home && !home->empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return std::nullopt;
#endif
}

RestoreDatabase load_real_service() {
  auto service = webapp::application::current().services().find<backend::backup_restore::Service>(
      backend::backup_restore::SERVICE_NAME);
  if (!service) throw std::runtime_error(SERVICE_MISSING_MESSAGE);
  return [service](const fs::path& backup, const fs::path& db, const std::optional<std::string>& password,
                   const std::optional<std::string>& recovery_key) {
    return service->restore_database(backup, db, password, recovery_key);
  };
}

// --- The flow ---

// Everything one run needs, the defaults filled in.
struct Run {
  const paths::AppPaths& paths;
  const main::CommandLine& command_line;
  Console console;
  std::function<bool()> ensure_console;
  std::function<bool()> console_allocated;
  std::function<void(const std::string&, const std::string&)> show_error;
  std::function<fs::path()> resolve_backend_dir;
  std::function<void(const fs::path&, const fs::path&)> prepare_backend;
  std::function<RestoreDatabase()> load_service;
  std::function<std::optional<std::string>()> home;
  std::function<fs::path()> current_dir;
  std::string platform;
  bool interactive = false;

  void line(std::string_view text) const { console.write(std::string(text) + "\n"); }
};

Run make_run(const paths::AppPaths& paths, const main::CommandLine& command_line, const RestoreOptions& options) {
  Run run{paths, command_line, options.console ? *options.console : real_console()};
  run.ensure_console = options.ensure_console ? options.ensure_console : restore::ensure_console;
  run.console_allocated = options.console_allocated ? options.console_allocated : restore::console_allocated;
  run.show_error = options.show_error ? options.show_error : [](const std::string& title, const std::string& message) {
    dialogs::show_error(title, message);
  };
  run.resolve_backend_dir = options.resolve_backend_dir ? options.resolve_backend_dir : [] {
    return paths::resolve_backend_dir();
  };
  run.prepare_backend = options.prepare_backend ? options.prepare_backend : [](const fs::path& backend, const fs::path& data) {
    backend_bootstrap::prepare_backend(backend, data);
  };
  run.load_service = options.load_service ? options.load_service : load_real_service;
  run.home = options.home ? options.home : real_home;
  run.current_dir = options.current_dir ? options.current_dir : [] { return fs::current_path(); };
  run.platform = options.platform ? *options.platform : environment::current_platform();
  return run;
}

// Through the reader that never blocks: a listed file may have become a FIFO since.
bool is_encrypted(const fs::path& path) {
  try {
    const auto start = base::file_reader::read_head(path, backup_crypto::MAGIC.size());
    return start.size() == backup_crypto::MAGIC.size() &&
           std::equal(start.begin(), start.end(), backup_crypto::MAGIC.begin());
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

const char* kind_of(const fs::path& path) { return is_encrypted(path) ? SEALED_KIND : PLAIN_KIND; }

// A name or path as the terminal may be given it: a file name can hold control characters (escape
// sequences that would act on the teacher's terminal, line breaks that would fake a line of the
// listing) and bytes that are not UTF-8; each of those shows as "?".
std::string shown(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text);
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // C0 and DEL are one byte, C1 (U+0080 to U+009F) two.
    const bool control = (length == 1 && (byte(0) < 0x20 || byte(0) == 0x7F)) ||
                         (length == 2 && byte(0) == 0xC2 && byte(1) <= 0x9F);
    if (length == 0 || control) {
      out += '?';
      text.remove_prefix(length == 0 ? 1 : length);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string shown(const fs::path& path) {
  return shown(std::string_view(file_names::name_bytes(path)));
}

std::string name_of(const fs::path& path) { return file_names::name_bytes(path.filename()); }

// "~" alone or before a separator is the user's home; "~name" stays as it is.
fs::path expand_home(const std::string& text, const Run& run) {
  const bool windows = environment::is_windows(run.platform);
  const bool home_form = text == "~" || (text.size() > 1 && text[0] == '~' && (text[1] == '/' || (windows && text[1] == '\\')));
  if (!home_form) return file_names::path_from_utf8(text);
  const auto home = run.home();
  if (!home || home->empty()) return file_names::path_from_utf8(text);
  if (text == "~") return file_names::path_from_utf8(*home);
  return file_names::path_from_utf8(*home) / file_names::path_from_utf8(text.substr(2));
}

std::optional<fs::path> pick_backup(const Run& run, const std::vector<fs::path>& backups) {
  run.line(LIST_HEADING);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(backups[i], error);
    const std::uintmax_t kilobytes = std::max<std::uintmax_t>(error ? 0 : size / KILOBYTE, 1);
    run.line(fmt::format(fmt::runtime(LIST_LINE), i + 1, shown(backups[i].filename()), kind_of(backups[i]),
                         kilobytes));
  }
  for (;;) {
    run.console.write(NUMBER_PROMPT);
    const auto answer = run.console.read_line();
    if (!answer) return std::nullopt;
    const std::string choice = trim(*answer);
    if (choice.empty()) return std::nullopt;
    const bool digits = std::all_of(choice.begin(), choice.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(choice.data(), choice.data() + choice.size(), number);
    if (digits && error == std::errc() && end == choice.data() + choice.size() && number >= 1 &&
        number <= backups.size()) {
      return backups[number - 1];
    }
    run.line(INVALID_CHOICE);
  }
}

std::optional<fs::path> choose_backup(const Run& run) {
  const std::string& wanted = *run.command_line.geri_yukle;
  if (!wanted.empty()) {
    fs::path candidate = expand_home(wanted, run);
    if (candidate.is_relative()) candidate = run.current_dir() / candidate;
    if (names_regular_file(candidate)) return candidate;
    const fs::path in_backups = run.paths.backups / file_names::path_from_utf8(wanted);
    if (names_regular_file(in_backups)) return in_backups;
    throw RestoreCliError(fmt::format(fmt::runtime(NOT_FOUND_MESSAGE), wanted));
  }
  if (!run.interactive) throw RestoreCliError(NO_FILE_NO_CONSOLE_MESSAGE);
  const std::vector<fs::path> backups = list_backups(run.paths.backups, {.platform = run.platform});
  if (backups.empty()) {
    throw RestoreCliError(fmt::format(fmt::runtime(NO_BACKUPS_MESSAGE), file_names::name_bytes(run.paths.backups)));
  }
  return pick_backup(run, backups);
}

std::string read_secret(const Run& run, std::string_view prompt) {
  return run.console.read_password(prompt).value_or("");
}

struct Secrets {
  std::optional<std::string> password;
  std::optional<std::string> recovery_key;
};

Secrets ask_secret(const Run& run) {
  std::string password = read_secret(run, PASSWORD_PROMPT);
  if (!password.empty()) return {std::move(password), std::nullopt};
  run.console.write(RECOVERY_KEY_PROMPT);
  std::string recovery_key = trim(run.console.read_line().value_or(""));
  if (recovery_key.empty()) throw RestoreCliError(NO_SECRET_MESSAGE);
  return {std::nullopt, std::move(recovery_key)};
}

bool confirm(const Run& run) {
  run.console.write(CONFIRM_PROMPT);
  const std::string answer = lower_ascii(trim(run.console.read_line().value_or("")));
  return answer == "e" || answer == "evet";
}

RestoreResult call_service(const RestoreDatabase& restore_database, const fs::path& backup, const fs::path& db,
                           const Secrets& secrets) {
  try {
    return restore_database(backup, db, secrets.password, secrets.recovery_key);
  } catch (const backend::backup_restore::BackupRestoreError& error) {
    throw RestoreCliError(error.what());
  } catch (const backup_crypto::BackupCryptoError& error) {
    throw RestoreCliError(error.what());
  }
}

int run_steps(const Run& run) {
  run.prepare_backend(run.resolve_backend_dir(), run.paths.data);
  const RestoreDatabase restore_database = run.load_service();
  if (run.interactive) {
    run.line(CONSOLE_TITLE);
    run.line(fmt::format(fmt::runtime(DATA_DIR_LINE), shown(run.paths.data)));
    run.line(fmt::format(fmt::runtime(BACKUP_DIR_LINE), shown(run.paths.backups)) + "\n");
  }
  const std::optional<fs::path> backup = choose_backup(run);
  if (!backup) {
    if (run.interactive) run.line(CANCELLED);
    return errors::EXIT_OK;
  }
  const bool sealed = is_encrypted(*backup);

  Secrets secrets{non_empty(run.command_line.parola), non_empty(run.command_line.kurtarma_anahtari)};
  if (sealed && !secrets.password && !secrets.recovery_key) {
    if (!run.interactive) throw RestoreCliError(SECRET_NEEDED_MESSAGE);
    secrets = ask_secret(run);
  }

  if (run.interactive) {
    run.line("\n" + fmt::format(fmt::runtime(SUMMARY_BACKUP_LINE), shown(backup->filename()),
                                 sealed ? SEALED_KIND : PLAIN_KIND));
    run.line(fmt::format(fmt::runtime(SUMMARY_TARGET_LINE), shown(run.paths.db_path())));
    run.line(SUMMARY_KEEP_LINE);
  }
  if (!run.command_line.evet) {
    if (!run.interactive) throw RestoreCliError(NO_CONFIRMATION_MESSAGE);
    if (!confirm(run)) {
      run.line(CANCELLED);
      return errors::EXIT_OK;
    }
  }

  const RestoreResult result = call_service(restore_database, *backup, run.paths.db_path(), secrets);
  log().info(fmt::format(fmt::runtime(RESTORED_LOG), name_of(*backup)));
  if (run.interactive) {
    run.line(DONE_LINE);
    if (result.old_db_path) {
      run.line(fmt::format(fmt::runtime(SET_ASIDE_LINE), shown(*result.old_db_path)));
    }
    if (result.state_written) run.line(STATE_WRITTEN_LINE);
    run.line(OPEN_NOW_LINE);
  }
  return errors::EXIT_OK;
}

void report_error(const Run& run, const std::string& message) {
  log().error(fmt::format(fmt::runtime(FAILED_LOG), message));
  if (run.interactive) {
    // The message may quote a file name or the argument as given.
    run.line("\n" + fmt::format(fmt::runtime(ERROR_LINE), shown(std::string_view(message))));
  } else {
    run.show_error(FAILURE_TITLE, message);
  }
}

// A console window the process made vanishes with it: the user reads the outcome first.
void pause_before_exit(const Run& run, bool skip) {
  try {
    if (skip || !run.console_allocated()) return;
    run.console.write(PAUSE_PROMPT);
    run.console.read_line();
  } catch (...) {
    // Nothing to read from: the pause ends.
  }
}

int restore_flow(Run& run) {
  int code = errors::EXIT_RESTORE_FAILED;
  try {
    run.interactive = run.ensure_console();
    code = run_steps(run);
  } catch (const RestoreCliError& error) {
    report_error(run, error.what());
  } catch (const std::exception& error) {
    log().error(UNEXPECTED_LOG, error);
    report_error(run, UNEXPECTED_MESSAGE);
  } catch (...) {
    log().error(UNEXPECTED_LOG);
    report_error(run, UNEXPECTED_MESSAGE);
  }
  pause_before_exit(run, run.command_line.evet);
  return code;
}

}  // namespace

namespace detail {

std::u16string read_password_keys(const std::function<char16_t()>& next_key) {
  constexpr char16_t CTRL_C = 0x03;
  constexpr char16_t BACKSPACE = 0x08;
  constexpr char16_t SPECIAL_PREFIX = 0x00;
  constexpr char16_t EXTENDED_PREFIX = 0xE0;
  constexpr char16_t NO_KEY = 0xFFFF;
  const auto is_low_surrogate = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  const auto is_high_surrogate = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  std::u16string typed;
  const auto forget = [&typed] {
    OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
    typed.clear();
  };
  for (;;) {
    const char16_t key = next_key();
    switch (key) {
      case u'\r':
      case u'\n':
        return typed;
      case CTRL_C:
      case NO_KEY:
        forget();
        return typed;
      case BACKSPACE:
        // A character outside the BMP is two units; both go.
        if (typed.size() >= 2 && is_low_surrogate(typed.back()) && is_high_surrogate(typed[typed.size() - 2])) {
          typed.pop_back();
        }
        if (!typed.empty()) typed.pop_back();
        break;
      case SPECIAL_PREFIX:
      case EXTENDED_PREFIX:
        next_key();
        break;
      default:
        typed.push_back(key);
    }
  }
}

}  // namespace detail

Console real_console() { return Console{write_text, read_line, read_password}; }

bool ensure_console() {
  if (has_standard_streams()) return true;
#ifdef _WIN32
  // A console of its own, never the starting shell's: the shell would read the same keys.
  if (::GetConsoleWindow() == nullptr) {
    if (!::AllocConsole()) return false;
    g_allocated = true;
  }
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleTitleW(environment::widen(CONSOLE_TITLE).c_str());
  if (::_wfreopen(L"CONIN$", L"r", stdin) == nullptr) return false;
  if (::_wfreopen(L"CONOUT$", L"w", stdout) == nullptr) return false;
  if (::_wfreopen(L"CONOUT$", L"w", stderr) == nullptr) return false;
  return true;
#else
  return false;
#endif
}

bool console_allocated() { return g_allocated; }

std::vector<fs::path> list_backups(const fs::path& dir, const ListOptions& options) {
  const bool windows = environment::is_windows(options.platform ? *options.platform : environment::current_platform());
  const std::string pattern = std::string("*") + backup_crypto::BACKUP_SUFFIX;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (!file_names::matches(name_of(path), pattern, windows) || !names_regular_file(path)) continue;
    std::error_code time_error;
    const auto time = fs::last_write_time(path, time_error);
    if (time_error) continue;
    found.emplace_back(time, path);
  }
  std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first > right.first;
    return left.second < right.second;
  });
  std::vector<fs::path> backups;
  for (auto& [time, path] : found) backups.push_back(std::move(path));
  return backups;
}

int run_restore(const paths::AppPaths& paths, const main::CommandLine& command_line, const RestoreOptions& options) {
  Run run = make_run(paths, command_line, options);
  lock::SingleInstanceLock lock(paths.lock_path());
  try {
    lock.acquire();
  } catch (const errors::AlreadyRunningError& error) {
    run.show_error(error.title(), LOCK_REFUSED_MESSAGE);
    return error.exit_code();
  }
  // Held through the pause: a normal start waits for the user to close this window.
  return restore_flow(run);
}

}  // namespace desktop::restore
