#pragma once
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop::logging_setup {

inline constexpr const char* LOGGER_NAME = "tirvan_vezav";
inline constexpr const char* LOG_FILE_NAME = "uygulama.log";
inline constexpr const char* CRASH_LOG_NAME = "cokme.log";

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

  void log(Level level, std::string_view message);
  // With the error's description and, for the project's own errors, the stack where it was made.
  void log(Level level, std::string_view message, const std::exception& error);

  void debug(std::string_view message) { log(Level::Debug, message); }
  void info(std::string_view message) { log(Level::Info, message); }
  void warning(std::string_view message) { log(Level::Warning, message); }
  void error(std::string_view message) { log(Level::Error, message); }
  void warning(std::string_view message, const std::exception& e) { log(Level::Warning, message, e); }
  void error(std::string_view message, const std::exception& e) { log(Level::Error, message, e); }

 private:
  std::string name_;
};

// Loggers live for the whole process; "tirvan_vezav.backup" is a child of "tirvan_vezav".
Logger& get_logger(std::string_view name);

struct ConfigureOptions {
  Level level = Level::Info;
  bool echo = false;
};

Logger& configure_logging(const std::filesystem::path& logs_dir, const ConfigureOptions& options = {});

}  // namespace desktop::logging_setup
