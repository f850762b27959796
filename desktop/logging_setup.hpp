#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace desktop::logging_setup {

inline constexpr const char* LOGGER_NAME = "tirvan_vezav";
inline constexpr const char* LOG_FILE_NAME = "uygulama.log";
inline constexpr const char* CRASH_LOG_NAME = "cokme.log";

// Loggers of the embedded HTTP server and the web framework. The first three never write anything;
// the request-error logger reaches the application log at the error level only.
inline constexpr const char* HTTP_ACCESS_LOGGER_NAME = "tirvan_vezav_http.access";
inline constexpr const char* HTTP_QUEUE_LOGGER_NAME = "tirvan_vezav_http.queue";
inline constexpr const char* DEVSERVER_LOGGER_NAME = "webapp.devserver";
inline constexpr const char* REQUEST_ERROR_LOGGER_NAME = "webapp.request";

inline constexpr const char* CRASH_LOG_OPEN_FAILED = "Çöküş kaydı açılamadı.";

#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string logger_name;
  std::string message;
  std::string error_text;  // the error's description, then its stack; empty without an error
};

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name message" in local time, the error text on the lines after it.
// Lines inside the result are joined with "\n"; handlers turn them into the platform's line end.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const Record& record) const;
};

// The same text with every query string cut out, so that search terms and tokens never reach a file.
class PiiSafeFormatter : public Formatter {
 public:
  std::string format(const Record& record) const override;
};

// Writes one record at a time: records from different threads never mix.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const Formatter> formatter = nullptr);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void handle(const Record& record);
  // A closed handler drops every later record.
  void close();
  bool closed() const;
  const Formatter& formatter() const { return *formatter_; }

 protected:
  // Called with the handler's lock held; `text` has no final line end.
  virtual void emit(std::string_view text) = 0;
  virtual void close_locked() {}

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<const Formatter> formatter_;
};

class NullHandler final : public Handler {
 protected:
  void emit(std::string_view) override {}
};

// Writes lines to a C stream such as stderr; the stream stays open on close.
class StreamHandler final : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream, std::shared_ptr<const Formatter> formatter = nullptr);

 protected:
  void emit(std::string_view text) override;

 private:
  std::FILE* stream_;
};

// How long a rotation that could not move the current file waits before it is tried again.
inline constexpr std::chrono::seconds ROTATION_RETRY_INTERVAL{5};

struct RotationOptions {
  std::function<std::chrono::steady_clock::time_point()> now = {};  // default: the steady clock
  // Moves `from` to `to`, replacing `to`; default: the file system's rename.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename =
      {};
};

// Appends to `path` (opened at once; a failure throws std::filesystem::filesystem_error). Before a
// record is written, when the file's size plus the record with its line end reaches `max_bytes`, the
// file becomes "<name>.1", ".1" becomes ".2" and so on up to `backup_count`, and a new file is begun.
// A rotation happens wholly or not at all: when any file cannot be moved, every file stays as it was,
// the record goes to the current file and the rotation is tried again after ROTATION_RETRY_INTERVAL.
// On its way the current file is named "<name>.0"; a file found there (a rotation cut short by the end
// of the process) becomes the newest older file at the next rotation. When another process has moved
// the file away, the next record goes to the file the path names now.
class RotatingFileHandler final : public Handler {
 public:
  RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count,
                      std::shared_ptr<const Formatter> formatter = nullptr, RotationOptions options = {});
  ~RotatingFileHandler() override;
  const std::filesystem::path& path() const { return path_; }

 protected:
  void emit(std::string_view text) override;
  void close_locked() override;

 private:
  bool rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  RotationOptions options_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  int fd_ = -1;
};

class LoggerTree;

// A logger passes each record of its level or above to its own handlers and, while `propagate` is on,
// to those of its ancestors ("tirvan_vezav.backup" -> "tirvan_vezav" -> root). Without a level of its
// own it takes the nearest ancestor's. A record that meets no handler is dropped.
class Logger {
 public:
  explicit Logger(std::string name, Logger* parent = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  Logger* parent() const noexcept { return parent_; }

  void log(Level level, std::string_view message);
  // With the error's description and, for the project's own errors, the stack where it was made.
  void log(Level level, std::string_view message, const std::exception& error);

  void debug(std::string_view message) { log(Level::Debug, message); }
  void info(std::string_view message) { log(Level::Info, message); }
  void warning(std::string_view message) { log(Level::Warning, message); }
  void error(std::string_view message) { log(Level::Error, message); }
  void warning(std::string_view message, const std::exception& e) { log(Level::Warning, message, e); }
  void error(std::string_view message, const std::exception& e) { log(Level::Error, message, e); }

  std::optional<Level> level() const;
  void set_level(std::optional<Level> level);
  Level effective_level() const;
  bool is_enabled_for(Level level) const;

  bool propagate() const;
  void set_propagate(bool propagate);

  std::vector<std::shared_ptr<Handler>> handlers() const;
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  // Detaches every handler without closing it.
  void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);

 private:
  friend class LoggerTree;
  void dispatch(Record record);

  std::string name_;
  Logger* parent_;
  std::optional<Level> level_;
  bool propagate_ = true;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// Loggers live for the whole process; "tirvan_vezav.backup" is a child of "tirvan_vezav". The empty
// name gives the root logger (level WARNING, no handlers).
Logger& get_logger(std::string_view name);

struct ConfigureOptions {
  Level level = Level::Info;
  bool echo = false;
};

// Replaces any earlier configuration: one rotating file logs / "uygulama.log" (and standard error with
// `echo`) for the application logger, which no longer passes records to the root.
Logger& configure_logging(const std::filesystem::path& logs_dir, const ConfigureOptions& options = {});

// The file handler of the last configure_logging call, absent before the first.
std::shared_ptr<Handler> file_handler();

// Silences the access loggers and routes the request-error logger to the application log.
void apply_access_log_policy();

struct CrashLogOptions {
  std::function<std::chrono::system_clock::time_point()> now = {};  // default: the system clock
  // After a fault the dumper names functions, files and lines in a helper process; false writes only
  // the raw "module+offset" lines it falls back to when that process fails.
  bool resolve_names = true;
};

// Opens logs / "cokme.log" with a start separator and installs the fatal-error dumper on it, which
// writes the stacks of all threads when the process dies of a fatal fault. Only a logs directory
// that cannot be created throws; any other failure is logged as a warning. Returns the path.
std::filesystem::path enable_crash_log(const std::filesystem::path& logs_dir, std::string_view version,
                                       const CrashLogOptions& options = {});

}  // namespace desktop::logging_setup
