// Placeholder until the logging unit lands: records go to standard error.
#include "desktop/logging_setup.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/errors.hpp"

namespace desktop::logging_setup {

void Logger::log(Level, std::string_view message) { std::cerr << name_ << ' ' << message << '\n'; }

void Logger::log(Level level, std::string_view message, const std::exception& error) {
  log(level, message);
  std::cerr << errors::describe(error) << '\n';
}

Logger& get_logger(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard guard(mutex);
  auto found = loggers.find(name);
  if (found == loggers.end()) {
    found = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *found->second;
}

Logger& configure_logging(const std::filesystem::path& logs_dir, const ConfigureOptions&) {
  std::filesystem::create_directories(logs_dir);
  return get_logger(LOGGER_NAME);
}

}  // namespace desktop::logging_setup
