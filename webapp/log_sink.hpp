#pragma once
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace webapp::log_sink {

// The framework's loggers; the host hangs them into its own logging tree.
inline constexpr const char* FRAMEWORK_LOGGER = "webapp";
inline constexpr const char* REQUEST_LOGGER = "webapp.request";
inline constexpr const char* MIGRATIONS_LOGGER = "webapp.migrations";

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Record {
  std::string logger;
  Level level = Level::Info;
  std::string message;
  std::exception_ptr error;  // the exception being reported, if any
};

using Sink = std::function<void(const Record&)>;
// Told which loggers the framework has just reset to their defaults.
using ResetHook = std::function<void(const std::vector<std::string>& loggers)>;

// An empty sink discards every record (the default); likewise an empty hook.
void install_sink(Sink sink);
void install_reset_hook(ResetHook hook);

// Safe from any thread; a sink that throws loses that record and nothing else.
void emit(const Record& record);
void log(const char* logger, Level level, std::string message, std::exception_ptr error = nullptr);

// Initialisation puts the framework's loggers back to their defaults, which the host may need to
// undo (for instance to silence them again).
void reset_loggers();
std::vector<std::string> logger_names();

}  // namespace webapp::log_sink
