/*
 * Routes the web framework's log records into the application's own loggers and sets up the hosted
 * backend: it registers components and the guard, sets the data and backup directories,
 * initialises the framework, and then serves the migration, guard and handler steps.
 * prepare_backend must come first, because the later calls all read
 * webapp::application::current().
 */
#include "desktop/backend_bootstrap.hpp"

#include <algorithm>
#include <exception>

#include "backend/src/components.hpp"
#include "backend/src/okul.hpp"
#include "desktop/environment.hpp"
#include "desktop/errors.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/session_guard.hpp"
#include "webapp/application.hpp"
#include "webapp/load_path.hpp"
#include "webapp/log_sink.hpp"
#include "webapp/registry.hpp"
#include "webapp/settings.hpp"

namespace desktop::backend_bootstrap {
namespace {

logging_setup::Logger& log() { return logging_setup::get_logger(LOGGER_NAME); }

void forward(const webapp::log_sink::Record& record) {
  logging_setup::Logger& logger = logging_setup::get_logger(record.logger);
  // The framework's level is converted by its numeric value, so both level enums must keep the
  // same numbers.
  const auto level = static_cast<logging_setup::Level>(static_cast<int>(record.level));
  if (!record.error) {
    logger.log(level, record.message);
    return;
  }
  try {
    // Rethrowing is the only way to reach the stored exception. A std::exception is passed to the
    // logger with the record, while any other type logs the message alone.
    std::rethrow_exception(record.error);
  } catch (const std::exception& error) {
    logger.log(level, record.message, error);
  } catch (...) {
    logger.log(level, record.message);
  }
}

// A reset logger has no level, no handlers and passes records up again, as a new one would.
void reset(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    logging_setup::Logger& logger = logging_setup::get_logger(name);
    logger.set_level(std::nullopt);
    logger.set_propagate(true);
    logger.set_handlers({});
  }
}

}  // namespace

void install_framework_logging() {
  webapp::log_sink::install_sink(forward);
  webapp::log_sink::install_reset_hook(reset);
}

void prepare_backend(const std::filesystem::path& backend_dir, const std::filesystem::path& data_dir,
                     const std::optional<std::filesystem::path>& backup_dir) {
  install_framework_logging();
  auto& registry = webapp::registry::process();
  backend::components::register_all(registry);
  session_guard::register_middleware(registry);

  webapp::load_path::process().add_front(backend_dir);
  environment::set(ENV_DATA_DIR, data_dir.string());
  // With no backup_dir given, backups go beside the data directory, so a data directory of /x/data
  // gives /x/ plus the default backup directory name.
  const std::filesystem::path backups =
      backup_dir ? *backup_dir : data_dir.parent_path() / backend::okul::DEFAULT_BACKUP_DIR_NAME;
  environment::set(backend::okul::ENV_BACKUP_DIR, backups.string());
  // Only an absent selector is replaced, because environment::get yields an optional and an empty
  // value still counts as present.
  if (!environment::get(webapp::settings::ENV_SETTINGS_MODULE)) {
    environment::set(webapp::settings::ENV_SETTINGS_MODULE, SETTINGS_MODULE);
  }
  webapp::application::initialise();
  // Initialisation put the framework's loggers back to their defaults.
  logging_setup::apply_access_log_policy();
}

bool has_pending_migrations() { return webapp::application::current().has_pending_migrations(); }

void run_migrations() {
  try {
    webapp::application::current().migrate();
  } catch (const std::exception& error) {
    log().error(MIGRATION_FAILED_LOG, error);
    // The framework's exception stays reachable as the nested cause of the MigrationError.
    std::throw_with_nested(errors::MigrationError(MIGRATION_FAILED_MESSAGE, {.hint = MIGRATION_FAILED_HINT}));
  }
}

void assert_session_guard_installed() {
  // value_or("") lets a missing token and an empty one fail alike.
  if (environment::get(session_guard::ENV_TOKEN).value_or("").empty()) {
    throw errors::ServerStartError(TOKEN_MISSING_MESSAGE);
  }
  const auto& middleware = webapp::application::current().middleware();
  // The guard is found only by an exact match of its dotted path in the middleware list.
  if (std::find(middleware.begin(), middleware.end(), GUARD_MIDDLEWARE_PATH) == middleware.end()) {
    throw errors::ServerStartError(GUARD_MISSING_MESSAGE, {.hint = GUARD_MISSING_HINT});
  }
}

webapp::http::Handler build_application() {
  webapp::http::Handler handler = webapp::application::current().build_handler();
  // The access-log policy is applied again once the chain is built, as after initialisation in
  // prepare_backend.
  logging_setup::apply_access_log_policy();
  return handler;
}

}  // namespace desktop::backend_bootstrap
