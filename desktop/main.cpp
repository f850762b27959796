/*
 * Runs the desktop program's startup. It parses the command line, resolves and creates the data
 * paths, and sets up logging; it then either runs a restore, or takes the single-instance lock,
 * prepares the data, starts the embedded HTTP server and opens the window. Every outside step is a
 * std::function in Stages, DataStages or ServeStages, and the real_* functions fill those with the
 * production calls, so run only orders the steps and maps failures to exit codes. Failures before
 * the lock go to the err stream as plain text; failures from the lock onward go through
 * handle_failure, which logs, shows a dialog and returns an exit code.
 */
#include "desktop/main.hpp"

#include <fmt/format.h>

#include <exception>
#include <iostream>

#include "backend/src/okul.hpp"
#include "desktop/backend_bootstrap.hpp"
#include "desktop/backup.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/environment.hpp"
#include "desktop/errors.hpp"
#include "desktop/integrity.hpp"
#include "desktop/lock.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/restore.hpp"
#include "desktop/server.hpp"
#include "desktop/session_guard.hpp"
#include "desktop/version.hpp"
#include "desktop/window.hpp"

namespace desktop::main {
namespace {

// A function-local static, built on first use, holds what set_process_arguments stores until run
// reads it.
std::vector<std::string>& process_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// Every log line in this file goes to the one named application logger.
logging_setup::Logger& log() { return logging_setup::get_logger(logging_setup::LOGGER_NAME); }

// Returns nullopt only when the option was absent. Flags and a bare optional value are stored as
// "", so "given but empty" stays distinct from "not given".
std::optional<std::string> value(const options_parser::Parsed& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

// The embedded server, started on construction.
class BackgroundHttpServer final : public Server {
 public:
  // start_server therefore hands back a server that is already running; the other members only
  // forward to server::BackgroundServer.
  explicit BackgroundHttpServer(const webapp::http::Handler& handler) : server_(handler) { server_.start(); }
  std::string base_url() const override { return server_.base_url(); }
  void wait_until_ready() override { server_.wait_until_ready(); }
  void stop() override { server_.stop(); }

 private:
  server::BackgroundServer server_;
};

// Stops the server whenever `serve` is left once `start` has returned.
class StopOnExit {
 public:
  // Only a reference is kept, so the Server must outlive this guard.
  explicit StopOnExit(Server& server) : server_(server) {}
  // A std::exception from stop is logged and swallowed here rather than leaving the destructor,
  // which may be running while another exception unwinds the stack.
  ~StopOnExit() {
    try {
      server_.stop();
    } catch (const std::exception& error) {
      log().error("Sunucu durdurulamadı.", error);
    }
  }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Server& server_;
};

// With the cause a startup error keeps, so that the log tells, say, another running copy from a
// network drive that has no locks.
void log_stopped(const errors::StartupError& error) {
  const std::string line = fmt::format("Açılış durdu: {}", error.message());
  // When the error also carries a std::nested_exception (as std::throw_with_nested produces), its
  // cause is rethrown only so it can be logged with the line. A cause that is not a std::exception
  // falls through to the plain line.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested != nullptr && nested->nested_ptr()) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
      log().error(line, cause);
      return;
    } catch (...) {
    }
  }
  log().error(line);
}

// Rethrows the stored failure to classify it. A StartupError supplies its own title, text and exit
// code; anything else is logged and gets the generic text and EXIT_UNEXPECTED.
int handle_failure(const std::exception_ptr& failure, const Stages& stages) {
  // The dialog is skipped entirely when show_error is empty, as it may be with test doubles.
  const auto show = [&](const std::string& title, const std::string& text) {
    try {
      if (stages.show_error) stages.show_error(title, text);
    } catch (...) {
      // Showing the failure must never turn into a second one.
    }
  };
  try {
    std::rethrow_exception(failure);
  } catch (const errors::StartupError& error) {
    log_stopped(error);
    show(error.title(), error.full_message());
    return error.exit_code();
  } catch (const std::exception& error) {
    log().error("Açılışta beklenmeyen hata.", error);
  } catch (...) {
    log().error("Açılışta beklenmeyen hata.");
  }
  // The shown text is UNEXPECTED_MESSAGE, a blank line, then UNEXPECTED_HINT.
  show(UNEXPECTED_TITLE, std::string(UNEXPECTED_MESSAGE) + "\n\n" + UNEXPECTED_HINT);
  return errors::EXIT_UNEXPECTED;
}

}  // namespace

// -h/--help is supplied by options_parser itself, so it is not listed here. Because --geri-yukle
// is OptionalValue, a bare "--geri-yukle" still yields a value (""), and run takes the restore
// path.
options_parser::ParserSpec build_parser() {
  using options_parser::OptionKind;
  return {
      PROGRAM_NAME,
      "Tirvan Durov — çevrimdışı sınav planlama masaüstü programı.",
      {
          {"--autotest", OptionKind::Flag, "",
           "Pencere açmadan açılış adımlarını koşar, sağlık denetimi yapıp çıkar."},
          {"--data-dir", OptionKind::Value, "", "Veri klasörünü değiştirir (taşınabilir kip ve testler için)."},
          {"--geri-yukle", OptionKind::OptionalValue, "YEDEK",
           "Programı açmak yerine verilen .tsbak yedeğini veritabanının yerine geri yükler; dosya "
           "verilmezse yedek klasöründen seçtirir."},
          {"--parola", OptionKind::Value, "",
           "Geri yükleme: uygulama parolası (otomasyon içindir; komut geçmişine düşer)."},
          {"--kurtarma-anahtari", OptionKind::Value, "", "Geri yükleme: kurtarma anahtarı (otomasyon içindir)."},
          {"--evet", OptionKind::Flag, "", "Geri yükleme onay sorusunu ve kapanış beklemesini atlar."},
      },
  };
}

// A usage error writes the usage line and message to err and returns status 2; help writes to out
// and returns 0. Both return no CommandLine, so run exits at once with that status.
ParseResult parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto spec = build_parser();
  options_parser::Outcome outcome;
  try {
    outcome = options_parser::parse(spec, args);
  } catch (const options_parser::UsageError& error) {
    err << options_parser::error_text(spec, error.what()) << std::flush;
    return {std::nullopt, 2};
  }
  if (outcome.help) {
    out << options_parser::help_text(spec) << std::flush;
    return {std::nullopt, 0};
  }
  const auto& values = outcome.values;
  CommandLine command_line;
  // Flags are tested by presence, since their stored value is always "".
  command_line.autotest = values.contains("autotest");
  command_line.data_dir = value(values, "data-dir");
  command_line.geri_yukle = value(values, "geri-yukle");
  command_line.parola = value(values, "parola");
  command_line.kurtarma_anahtari = value(values, "kurtarma-anahtari");
  command_line.evet = values.contains("evet");
  return {command_line, 0};
}

paths::AppPaths resolve_paths(const CommandLine& command_line) {
  // An empty --data-dir is ignored. A non-empty one goes through the environment, so
  // resolve_app_paths and anything reading that variable later see the same folder.
  if (command_line.data_dir && !command_line.data_dir->empty()) {
    environment::set(paths::ENV_APP_HOME, *command_line.data_dir);
  }
  return paths::resolve_app_paths();
}

// Every field is filled, so prepare_data with these stages runs every step. The lambdas only adapt
// arguments into the option structs the library calls take.
DataStages real_data_stages() {
  DataStages stages;
  stages.ensure_stamp_compatible = [](const fs::path& stamp, const std::string& app_version) {
    version::ensure_stamp_compatible(stamp, app_version);
  };
  stages.check_database_integrity = [](const fs::path& db, const fs::path& backups) {
    integrity::check_database_integrity(db, {.backup_dir = backups});
  };
  stages.encrypt_legacy_backups = [](const fs::path& backups, const fs::path& data) {
    backup::encrypt_legacy_backups(backups, data);
  };
  stages.daily_backup = [](const fs::path& db, const fs::path& backups) { return backup::daily_backup(db, backups); };
  stages.rotate_backups = [](const fs::path& backups) { backup::rotate_backups(backups); };
  stages.resolve_backend_dir = [] { return paths::resolve_backend_dir(); };
  stages.prepare_backend = [](const fs::path& backend, const fs::path& data, const std::string& app_version) {
    environment::set(backend::okul::ENV_APP_VERSION, app_version);
    backend_bootstrap::prepare_backend(backend, data);
  };
  stages.has_pending_migrations = backend_bootstrap::has_pending_migrations;
  stages.pre_migrate_backup = [](const fs::path& db, const fs::path& backups, const std::string& app_version) {
    backup::pre_migrate_backup(db, backups, app_version);
  };
  stages.run_migrations = backend_bootstrap::run_migrations;
  stages.write_version_stamp = [](const fs::path& stamp, const std::string& app_version) {
    version::write_version_stamp(stamp, app_version);
  };
  return stages;
}

// The order matters: the stamp check runs before anything touches the data, and backups are made
// before the backend and migrations change the database. The stamp is written last, so any earlier
// throw leaves the old stamp in place. Empty stages are skipped, but resolve_backend_dir is called
// unchecked and must always be set.
void prepare_data(const paths::AppPaths& paths, const std::string& version, const DataStages& stages) {
  if (stages.ensure_stamp_compatible) stages.ensure_stamp_compatible(paths.version_stamp_path(), version);
  if (stages.check_database_integrity) stages.check_database_integrity(paths.db_path(), paths.backups);
  if (stages.encrypt_legacy_backups) stages.encrypt_legacy_backups(paths.backups, paths.data);
  if (stages.daily_backup) {
    // Rotate only beside a backup of today, so a failed or skipped backup never costs old ones.
    if (stages.daily_backup(paths.db_path(), paths.backups) && stages.rotate_backups) {
      stages.rotate_backups(paths.backups);
    }
  }
  // The backend folder is resolved even when prepare_backend is empty.
  const fs::path backend_dir = stages.resolve_backend_dir();
  if (stages.prepare_backend) stages.prepare_backend(backend_dir, paths.data, version);
  // The extra backup is taken only when has_pending_migrations is set and reports true, so a
  // database that is already current is not copied again.
  if (stages.has_pending_migrations && stages.has_pending_migrations() && stages.pre_migrate_backup) {
    stages.pre_migrate_backup(paths.db_path(), paths.backups, version);
  }
  if (stages.run_migrations) stages.run_migrations();
  if (stages.write_version_stamp) stages.write_version_stamp(paths.version_stamp_path(), version);
}

ServeStages real_serve_stages() {
  ServeStages stages;
  stages.build_application = backend_bootstrap::build_application;
  stages.assert_session_guard_installed = backend_bootstrap::assert_session_guard_installed;
  stages.start_server = [](const webapp::http::Handler& handler) -> std::unique_ptr<Server> {
    return std::make_unique<BackgroundHttpServer>(handler);
  };
  stages.check_health = [](const std::string& base_url, const std::string& token) {
    server::check_health(base_url, token);
  };
  stages.require_window_runtime = [] { window::require_window_runtime(); };
  stages.window_url = session_guard::window_url;
  stages.open_window = [](const std::string& url, const fs::path& storage_path) {
    window::open_window(url, {.storage_path = storage_path});
  };
  return stages;
}

// The session guard is checked before the server is started, so the handler never takes requests
// without it. The health check uses the real token, so it tests the same access path the window
// will use. In autotest the function returns before the window runtime is required, so it runs
// without a display.
int serve(const paths::AppPaths& paths, const std::string& token, bool autotest, const ServeStages& stages) {
  const webapp::http::Handler handler = stages.build_application();
  stages.assert_session_guard_installed();
  const std::unique_ptr<Server> server = stages.start_server(handler);
  // Declared after the unique_ptr, so it is destroyed first: the server is stopped on every return
  // or throw while the object still exists.
  StopOnExit stop_on_exit(*server);
  server->wait_until_ready();
  stages.check_health(server->base_url(), token);
  if (autotest) {
    log().info("Açılış denetimi başarılı.");
    return errors::EXIT_OK;
  }
  stages.require_window_runtime();
  stages.open_window(stages.window_url(server->base_url(), token), paths.webview_storage_path());
  return errors::EXIT_OK;
}

Stages real_stages() {
  Stages stages;
  stages.resolve_paths = resolve_paths;
  stages.ensure = paths::ensure;
  stages.configure_logging = [](const fs::path& logs, bool echo) {
    logging_setup::configure_logging(logs, {.echo = echo});
  };
  stages.get_app_version = [] { return version::get_app_version(); };
  stages.enable_crash_log = [](const fs::path& logs, const std::string& app_version) {
    logging_setup::enable_crash_log(logs, app_version);
  };
  stages.check_sync_hazard = paths::check_sync_hazard;
  stages.run_restore = [](const paths::AppPaths& paths, const CommandLine& command_line) {
    return restore::run_restore(paths, command_line);
  };
  // The lock lives as long as the stages that took it.
  auto held = std::make_shared<std::unique_ptr<lock::SingleInstanceLock>>();
  // Each call replaces any earlier lock object. release_lock does nothing when acquire_lock never
  // created one.
  stages.acquire_lock = [held](const fs::path& path) {
    *held = std::make_unique<lock::SingleInstanceLock>(path);
    (*held)->acquire();
  };
  stages.release_lock = [held] {
    if (*held) (*held)->release();
  };
  stages.generate_session_token = session_guard::generate_session_token;
  // Both wrappers rely on the default arguments, so real_data_stages and real_serve_stages are
  // rebuilt on each call.
  stages.prepare_data = [](const paths::AppPaths& paths, const std::string& version) {
    prepare_data(paths, version);
  };
  stages.serve = [](const paths::AppPaths& paths, const std::string& token, bool autotest) {
    return serve(paths, token, autotest);
  };
  stages.show_error = [](const std::string& title, const std::string& text) { dialogs::show_error(title, text); };
  stages.get_env = environment::get;
  stages.set_env = environment::set;
  stages.unset_env = environment::unset;
  stages.out = &std::cout;
  stages.err = &std::cerr;
  return stages;
}

void set_process_arguments(int argc, char** argv) {
  // argv[0] is dropped when present; argc of 0 gives an empty list.
  process_arguments().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int run(const std::optional<std::vector<std::string>>& argv, const Stages& stages) {
  // An explicit argv (without the program name) takes precedence over the stored process
  // arguments.
  const auto parsed = parse_command_line(argv ? *argv : process_arguments(), *stages.out, *stages.err);
  if (!parsed.command_line) return parsed.status;
  const CommandLine& command_line = *parsed.command_line;

  paths::AppPaths paths;
  std::string version;
  // No lock has been taken yet and the logger may not be configured, so any failure in this block
  // is reported only on err, and the exit code is EXIT_UNEXPECTED, with no dialog.
  try {
    paths = stages.resolve_paths(command_line);
    stages.ensure(paths);
    stages.configure_logging(paths.logs, command_line.autotest);
    // The variable is read once and then removed from the environment. An unset or empty value
    // logs nothing.
    const std::string rthook_warning = stages.get_env(ENV_RTHOOK_WARNING).value_or("");
    stages.unset_env(ENV_RTHOOK_WARNING);
    if (!rthook_warning.empty()) log().warning(fmt::format("Paket ortamı uyarısı: {}", rthook_warning));
    version = stages.get_app_version();
    log().info(fmt::format("Tirvan Durov {} başlıyor.", version));
    stages.enable_crash_log(paths.logs, version);
    // A sync hazard is only logged; startup continues.
    if (const auto warning = stages.check_sync_hazard(paths.root)) log().warning(*warning);
    // A restore returns its own exit code before the lock is taken; an exception from it is caught
    // just below.
    if (command_line.geri_yukle) return stages.run_restore(paths, command_line);
  } catch (const std::exception& error) {
    *stages.err << fmt::format("Tirvan Durov açılamadı: {}\n", error.what()) << std::flush;
    return errors::EXIT_UNEXPECTED;
  }

  try {
    // If taking the lock fails, release_lock is not called and the token has not been set, so no
    // cleanup is needed.
    stages.acquire_lock(paths.lock_path());
  } catch (...) {
    return handle_failure(std::current_exception(), stages);
  }

  // The result is returned only when no failure was recorded.
  int result = errors::EXIT_UNEXPECTED;
  std::exception_ptr failure;
  try {
    const std::string token = stages.generate_session_token();
    // The token stays in the environment only while prepare_data and serve run; the cleanup below
    // removes it.
    stages.set_env(session_guard::ENV_TOKEN, token);
    stages.prepare_data(paths, version);
    result = stages.serve(paths, token, command_line.autotest);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleanup runs on every path; each step on its own so one failing never skips the next.
  try {
    stages.unset_env(session_guard::ENV_TOKEN);
  } catch (...) {
    // The first failure wins: a cleanup error is reported only when startup itself succeeded.
    if (!failure) failure = std::current_exception();
  }
  try {
    stages.release_lock();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) return handle_failure(failure, stages);
  return result;
}

}  // namespace desktop::main
