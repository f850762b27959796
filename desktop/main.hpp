#pragma once
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/options_parser.hpp"
#include "desktop/paths.hpp"
#include "webapp/http.hpp"

namespace desktop::main {

namespace fs = std::filesystem;

inline constexpr const char* PROGRAM_NAME = "tirvan-vezav";
inline constexpr const char* ENV_RTHOOK_WARNING = "TS_RTHOOK_UYARI";
inline constexpr const char* UNEXPECTED_TITLE = "Tirvan Durov açılamadı";
inline constexpr const char* UNEXPECTED_MESSAGE = "Program açılırken beklenmeyen bir hata oluştu.";
inline constexpr const char* UNEXPECTED_HINT =
    "Programı yeniden başlatmayı deneyin. Sorun sürerse veri klasöründeki logs/uygulama.log dosyasını "
    "okul bilişim sorumlusuna iletin.";

struct CommandLine {
  bool autotest = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> geri_yukle;  // "" when given without a file
  std::optional<std::string> parola;
  std::optional<std::string> kurtarma_anahtari;
  bool evet = false;

  bool operator==(const CommandLine&) const = default;
};

options_parser::ParserSpec build_parser();

// The parsed command line, or the status the process ends with (help: 0, error: 2) after the
// parser has written to `out` or `err`.
struct ParseResult {
  std::optional<CommandLine> command_line;
  int status = 0;
};
ParseResult parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Sets TS_APP_HOME from a non-empty --data-dir, then resolves with the real environment.
paths::AppPaths resolve_paths(const CommandLine& command_line);

// The running embedded server, as the startup sequence sees it.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string base_url() const = 0;
  virtual void wait_until_ready() = 0;
  virtual void stop() = 0;
};

// Data stages; a stage this build does not have yet is left empty and skipped.
struct DataStages {
  std::function<void(const fs::path& stamp, const std::string& version)> ensure_stamp_compatible;
  std::function<void(const fs::path& db, const fs::path& backup_dir)> check_database_integrity;
  std::function<void(const fs::path& backups, const fs::path& data)> encrypt_legacy_backups;
  std::function<std::optional<fs::path>(const fs::path& db, const fs::path& backups)> daily_backup;
  std::function<void(const fs::path& backups)> rotate_backups;
  std::function<fs::path()> resolve_backend_dir;
  // The version goes along so that the hosted application can report the one running.
  std::function<void(const fs::path& backend, const fs::path& data, const std::string& version)> prepare_backend;
  std::function<bool()> has_pending_migrations;
  std::function<void(const fs::path& db, const fs::path& backups, const std::string& version)>
      pre_migrate_backup;
  std::function<void()> run_migrations;
  std::function<void(const fs::path& stamp, const std::string& version)> write_version_stamp;
};

DataStages real_data_stages();
void prepare_data(const paths::AppPaths& paths, const std::string& version,
                  const DataStages& stages = real_data_stages());

struct ServeStages {
  std::function<webapp::http::Handler()> build_application;
  std::function<void()> assert_session_guard_installed;
  std::function<std::unique_ptr<Server>(const webapp::http::Handler&)> start_server;
  std::function<void(const std::string& base_url, const std::string& token)> check_health;
  std::function<void()> require_window_runtime;
  std::function<std::string(const std::string& base_url, const std::string& token)> window_url;
  std::function<void(const std::string& url, const fs::path& storage_path)> open_window;
};

ServeStages real_serve_stages();
int serve(const paths::AppPaths& paths, const std::string& token, bool autotest,
          const ServeStages& stages = real_serve_stages());

// Everything `run` reaches outside itself, so that the order, the cleanup and the failure
// mapping can be exercised with doubles.
struct Stages {
  std::function<paths::AppPaths(const CommandLine&)> resolve_paths;
  std::function<void(const paths::AppPaths&)> ensure;
  std::function<void(const fs::path& logs, bool echo)> configure_logging;
  std::function<std::string()> get_app_version;
  std::function<void(const fs::path& logs, const std::string& version)> enable_crash_log;
  std::function<std::optional<std::string>(const fs::path& root)> check_sync_hazard;
  std::function<int(const paths::AppPaths&, const CommandLine&)> run_restore;
  std::function<void(const fs::path& lock_path)> acquire_lock;
  std::function<void()> release_lock;
  std::function<std::string()> generate_session_token;
  std::function<void(const paths::AppPaths&, const std::string& version)> prepare_data;
  std::function<int(const paths::AppPaths&, const std::string& token, bool autotest)> serve;
  std::function<void(const std::string& title, const std::string& text)> show_error;
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  std::function<void(const std::string& name, const std::string& value)> set_env;
  std::function<void(const std::string& name)> unset_env;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

Stages real_stages();

// Returns the exit code; `argv` without the program name, absent for the process's own.
int run(const std::optional<std::vector<std::string>>& argv = std::nullopt,
        const Stages& stages = real_stages());

// The process's own arguments, kept by the entry point for `run`.
void set_process_arguments(int argc, char** argv);

}  // namespace desktop::main
