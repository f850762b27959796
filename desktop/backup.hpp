#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backup_crypto.hpp"
#include "desktop/errors.hpp"
#include "desktop/sqlite_db.hpp"

struct sqlite3_stmt;

namespace desktop::backup {

namespace fs = std::filesystem;

using Bytes = backup_crypto::Bytes;

inline constexpr const char* LOGGER_NAME = "tirvan_vezav.backup";

inline constexpr const char* DAILY_PREFIX = "gunluk";
inline constexpr const char* PRE_MIGRATE_PREFIX = "pre-migrate";
inline constexpr int DEFAULT_KEEP_DAYS = 14;
inline constexpr std::size_t DEFAULT_KEEP_PRE_MIGRATE = 5;
inline constexpr const char* KEY_FINGERPRINT_TABLE = "okul_schoolconfig";
inline constexpr const char* KEY_FINGERPRINT_COLUMN = "app_password_hash";
// The row whose first column is the fingerprint, when the table exists.
inline constexpr const char* KEY_FINGERPRINT_QUERY = "SELECT app_password_hash FROM okul_schoolconfig LIMIT 1";
inline constexpr const char* UNKNOWN_VERSION_NAME = "bilinmeyen";

// Plain backups of the earlier naming, converted in this order.
inline constexpr std::array<std::string_view, 3> LEGACY_PATTERNS = {
    "gunluk-*.sqlite3", "pre-migrate-*.sqlite3", "pre-parola-*.sqlite3"};
inline constexpr std::string_view DAILY_PATTERN = "gunluk-*.tsbak";
inline constexpr std::string_view PRE_MIGRATE_PATTERN = "pre-migrate-*.tsbak";
inline constexpr std::array<std::string_view, 2> BACKUP_PATTERNS = {DAILY_PATTERN, PRE_MIGRATE_PATTERN};

// Wait before the online backup tries again while the source is busy or locked.
inline constexpr std::chrono::milliseconds BUSY_RETRY_DELAY{250};
// The longest a snapshot waits in all for a busy or locked source: the integrity check's patience
// scale, well short of a user giving up on the start.
inline constexpr std::chrono::milliseconds BUSY_WAIT_LIMIT{30000};

inline constexpr const char* NO_KEY_FILE_WARNING =
    "Uygulama parolası kurulu ama yedekleme anahtarı yok; yedek alınamadı (düz kopya yazılmadı). Uygulama "
    "parolasıyla kilidi açmak dosyayı onarır.";
inline constexpr const char* KEY_FILE_DAMAGED_WARNING =
    "Şifreli yedekleme anahtarı bozuk; yedek alınamadı (düz kopya yazılmadı). Uygulama parolasıyla kilidi "
    "açmak dosyayı onarır.";
inline constexpr const char* NO_SECURITY_STATE_WARNING =
    "Güvenlik dosyası (guvenlik.json) bulunamadı ya da okunamıyor; kurtarma başlığı olmadan yedek alınmadı. "
    "Eski yedekler korunuyor.";
inline constexpr const char* DAILY_BACKUP_TAKEN = "Günlük yedek alındı: {}";
inline constexpr const char* PRE_MIGRATE_BACKUP_TAKEN = "Güncelleme öncesi yedek alındı: {}";
inline constexpr const char* BACKUP_TAKEN = "Yedek alındı: {}";
inline constexpr const char* LEGACY_CONVERTED = "{} düz yedek şifreli biçime dönüştürüldü.";
inline constexpr const char* BACKUPS_ROTATED = "Eskimiş {} yedek silindi.";
inline constexpr const char* SERIALIZE_UNAVAILABLE_MESSAGE =
    "Kullanılan SQLite kitaplığı veritabanını bellekte dışa aktaramıyor (serileştirme yok); yedek alınamaz.";
inline constexpr const char* READ_FAILED_MESSAGE = "Yedek dosyası okunamadı";

// The SQLite library cannot serialise a database. Without it an image would have to pass through
// the disk in plain, which this build never does.
class SerializationUnavailableError : public std::runtime_error, public errors::TracedError {
 public:
  SerializationUnavailableError() : std::runtime_error(SERIALIZE_UNAVAILABLE_MESSAGE) {}
};

struct SnapshotOptions {
  std::chrono::milliseconds busy_timeout = sqlite_db::DEFAULT_BUSY_TIMEOUT;
  std::chrono::milliseconds retry_delay = BUSY_RETRY_DELAY;
  // Past this, counted from the open of the source, a source still busy or locked ends the snapshot
  // with the DatabaseError of that state.
  std::chrono::milliseconds busy_limit = BUSY_WAIT_LIMIT;
  // Waits between tries while the source is busy or locked; default: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep = {};
  // The clock the limit is measured on; default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now = {};
};

// A consistent image of the database, built in memory through the online backup interface and
// returned as SQLite serialises it. An image of a WAL database keeps the WAL marker (header bytes 18
// and 19 = 2); whoever opens such an image from memory must set both bytes to 1 first.
Bytes database_snapshot(const fs::path& source_path, const SnapshotOptions& options = {});

// The stored password hash: empty while no password is set; absent when the database cannot be
// read, which callers must treat as a password being set.
std::optional<std::string> database_key_fingerprint(const fs::path& db_path);
// The fingerprint in the first column of a row of KEY_FINGERPRINT_QUERY: empty for no password (NULL,
// zero, empty); absent when SQLite ran out of memory reading it.
std::optional<std::string> key_fingerprint_of_row(sqlite3_stmt* row);

struct BackupOptions {
  std::optional<std::chrono::year_month_day> today;  // default: the local date
  SnapshotOptions snapshot = {};
};

// Today's daily backup: taken once a day, sealed when a password is set and plain otherwise. Returns
// the file when it exists afterwards; absent when there is no database or sealing was not possible.
std::optional<fs::path> daily_backup(const fs::path& db_path, const fs::path& backup_dir,
                                     const BackupOptions& options = {});

std::optional<fs::path> pre_migrate_backup(const fs::path& db_path, const fs::path& backup_dir,
                                           std::string_view app_version, const BackupOptions& options = {});

// A backup under a name the caller chose, by the daily backup's rule: sealed when a password is set,
// plain otherwise, nothing when sealing is needed but not possible. An existing file of that name is
// returned as it is. The name matches no rotation pattern unless the caller makes it so.
std::optional<fs::path> named_backup(const fs::path& db_path, const fs::path& target,
                                     const SnapshotOptions& options = {});

// A backup sealed for `public_key` with `recovery_header`, whatever the key file and the security
// state say: for the holder of the data key, whose key is the one that counts.
void sealed_backup(const fs::path& db_path, const fs::path& target,
                   const backup_crypto::PublicKey& public_key, backup_crypto::ByteView recovery_header,
                   const SnapshotOptions& options = {});

struct NameRuleOptions {
  // "win32" matches and orders names without regard to letter case. Default: the running platform.
  std::optional<std::string> platform;
};

// Seals every plain backup once a key file and a usable security file are there; returns the files
// it sealed.
std::vector<fs::path> encrypt_legacy_backups(const fs::path& backup_dir, const fs::path& data_dir,
                                             const NameRuleOptions& options = {});

struct RotateOptions {
  int keep_days = DEFAULT_KEEP_DAYS;
  std::size_t keep_pre_migrate = DEFAULT_KEEP_PRE_MIGRATE;
  std::optional<std::chrono::year_month_day> today;  // default: the local date
  std::optional<std::string> platform;               // default: the running platform
};

// Deletes daily backups dated before today minus `keep_days` and all but the newest
// `keep_pre_migrate` dated pre-migration backups; returns the deleted files, daily ones first.
std::vector<fs::path> rotate_backups(const fs::path& backup_dir, const RotateOptions& options = {});

// The local calendar date now.
std::chrono::year_month_day local_today();

namespace detail {

// Runs of characters outside A-Z, a-z, 0-9, ".", "_", "-" become one "_"; "_" at either end goes;
// nothing left gives "bilinmeyen".
std::string safe_version(std::string_view version);

// The first "YYYY-MM-DD" in the name without its last extension, when it is a valid date.
std::optional<std::chrono::year_month_day> backup_date(const fs::path& file_name);

std::string daily_name(std::chrono::year_month_day day);
std::string pre_migrate_name(std::string_view app_version, std::chrono::year_month_day day);

}  // namespace detail

}  // namespace desktop::backup
