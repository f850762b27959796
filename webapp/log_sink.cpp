/*
 * Holds one process-wide sink and one reset hook, each as a shared_ptr to const behind a single
 * mutex. The install functions wrap the callable outside the lock and only swap the pointer under
 * it. emit and reset_loggers copy the pointer under the lock and call it after releasing the lock.
 * A callback can therefore install a replacement or log without deadlocking, and a replaced
 * callback stays alive until its current call returns.
 */
#include "webapp/log_sink.hpp"

#include <memory>
#include <mutex>

namespace webapp::log_sink {
namespace {

std::mutex mutex;
std::shared_ptr<const Sink> current_sink;
std::shared_ptr<const ResetHook> current_hook;

}  // namespace

void install_sink(Sink sink) {
  // An empty function is stored as null, so emit can skip it by testing the pointer.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mutex);
  current_sink = std::move(next);
}

void install_reset_hook(ResetHook hook) {
  auto next = hook ? std::make_shared<const ResetHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex);
  current_hook = std::move(next);
}

void emit(const Record& record) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(mutex);
    // The local copy keeps this sink alive even if another thread installs a new one during the
    // call.
    sink = current_sink;
  }
  if (!sink) return;
  try {
    (*sink)(record);
  } catch (...) {
    // Logging never turns into a failure of the request that logged.
  }
}

void log(const char* logger, Level level, std::string message, std::exception_ptr error) {
  emit(Record{.logger = logger, .level = level, .message = std::move(message), .error = std::move(error)});
}

// The names are the three framework loggers, in the same order each time.
std::vector<std::string> logger_names() { return {FRAMEWORK_LOGGER, REQUEST_LOGGER, MIGRATIONS_LOGGER}; }

void reset_loggers() {
  std::shared_ptr<const ResetHook> hook;
  {
    std::lock_guard lock(mutex);
    hook = current_hook;
  }
  // The hook receives exactly the names from logger_names.
  if (hook) (*hook)(logger_names());
}

}  // namespace webapp::log_sink
