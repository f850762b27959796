#pragma once
#include <filesystem>
#include <optional>

#include "webapp/http.hpp"

namespace desktop::backend_bootstrap {

inline constexpr const char* SETTINGS_MODULE = "config.settings";
inline constexpr const char* ENV_DATA_DIR = "TS_DATA_DIR";
inline constexpr const char* GUARD_MIDDLEWARE_PATH = "desktop.session_guard.SessionTokenMiddleware";
inline constexpr const char* LOGGER_NAME = "tirvan_vezav.backend";

inline constexpr const char* MIGRATION_FAILED_LOG = "Veritabanı güncellemesi başarısız.";
inline constexpr const char* MIGRATION_FAILED_MESSAGE =
    "Veritabanı güncellenemedi; program veriyi korumak için açılmadı.";
inline constexpr const char* MIGRATION_FAILED_HINT =
    "Yedek klasöründeki en son 'pre-migrate-*' veya günlük yedeği geri yüklemek için Başlat menüsündeki "
    "'Tirvan Durov — Yedekten Geri Yükle' kısayolunu (veya 'tirvan-vezav --geri-yukle' komutunu) çalıştırıp "
    "programı yeniden açın.";
inline constexpr const char* TOKEN_MISSING_MESSAGE = "Program başlatılamadı: oturum belirteci üretilmedi.";
inline constexpr const char* GUARD_MISSING_MESSAGE = "Program başlatılamadı: yerel erişim koruması yüklenmedi.";
inline constexpr const char* GUARD_MISSING_HINT = "Kurulum bozuk olabilir; programı yeniden kurun.";

// Sends the framework's log records into the application's logging tree (with the stack of the
// project's own exceptions) and lets the framework's logger reset reach that tree. Idempotent.
void install_framework_logging();

// Registers the hosted application's components and the guard, puts `backend_dir` at the front of the
// load path (once), sets TS_DATA_DIR and TS_BACKUP_DIR (where the hosted application lists, takes and
// seals backups; default: "backups" beside the data directory, as the directory layout puts it),
// selects "config.settings" unless a selector is already present (even an empty one), initialises the
// framework and applies the access-log policy again. The framework's errors pass unchanged.
void prepare_backend(const std::filesystem::path& backend_dir, const std::filesystem::path& data_dir,
                     const std::optional<std::filesystem::path>& backup_dir = std::nullopt);

bool has_pending_migrations();

// Applies every pending migration; a failure is logged with its stack and becomes
// errors::MigrationError with the failure nested as its cause.
void run_migrations();

// Throws errors::ServerStartError when TS_SESSION_TOKEN is missing or empty, then when the guard is
// not in the middleware list.
void assert_session_guard_installed();

// The request handler with its middleware chain built (the guard reads the token now).
webapp::http::Handler build_application();

}  // namespace desktop::backend_bootstrap
