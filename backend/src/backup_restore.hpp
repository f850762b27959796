#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/src/file_stamp.hpp"
#include "base/traced_error.hpp"
#include "webapp/migrations.hpp"

namespace backend::backup_restore {

namespace fs = std::filesystem;

inline constexpr const char* SERVICE_NAME = "backup_restore";
inline constexpr const char* PREVIOUS_DB_PREFIX = "db-onceki-";
inline constexpr const char* PREVIOUS_DB_SUFFIX = ".sqlite3";
// SQLite's files beside a database; none of the previous one may stay beside the restored image.
inline constexpr std::array<std::string_view, 3> SIDE_SUFFIXES = {"-wal", "-shm", "-journal"};

inline constexpr const char* UNREADABLE_MESSAGE = "Yedek dosyası okunamadı: {}";
inline constexpr const char* SECRET_MISSING_MESSAGE =
    "Bu yedek şifreli; açmak için uygulama parolası ya da kurtarma anahtarı gerekli.";
inline constexpr const char* SECRET_WRONG_MESSAGE = "Parola ya da kurtarma anahtarı bu yedeği açmıyor.";
inline constexpr const char* RECOVERY_KEY_MALFORMED_MESSAGE =
    "Kurtarma anahtarı geçersiz; kâğıttaki 28 harf ve rakamı eksiksiz yazın.";
inline constexpr const char* HEADER_UNUSABLE_MESSAGE =
    "Yedeğin kurtarma başlığı okunamıyor; bu yedek hiçbir parola ya da kurtarma anahtarıyla açılamaz.";
inline constexpr const char* NOT_A_DATABASE_MESSAGE =
    "Yedekteki veri bir veritabanı değil; dosya bir Tirvan Durov yedeği değil.";
inline constexpr const char* DAMAGED_MESSAGE =
    "Yedekteki veritabanı bozuk (bütünlük denetiminden geçmedi); bu yedek geri yüklenemez.";
inline constexpr const char* FOREIGN_MESSAGE = "Yedekteki veritabanı Tirvan Durov'un veritabanı değil.";
inline constexpr const char* NEWER_MESSAGE =
    "Bu yedek programın daha yeni bir sürümüyle alınmış; geri yüklemek için önce programı güncelleyin.";

// The backup cannot be put back; the message is for the user. Failures of the container itself are
// desktop::backup_crypto::BackupCryptoError.
class BackupRestoreError : public std::runtime_error, public base::traced_error::TracedError {
 public:
  using std::runtime_error::runtime_error;
};

struct RestoreResult {
  std::optional<fs::path> old_db_path;  // where the previous database was set aside
  bool state_written = false;           // "guvenlik.json" rewritten from the backup's recovery header
};

struct RestoreOptions {
  // The migrations this build knows; default: those of the initialised application.
  std::optional<std::vector<webapp::migrations::Source>> migration_sources;
  file_stamp::Clock now = {};
};

// Puts `backup` (sealed or plain) in place of `db`. Every check runs before anything on disk changes:
// the secret opens the backup's own recovery header, the image is an SQLite database that passes its
// integrity check, holds this program's tables and no migration this build does not know. The image is
// decrypted or copied in pieces into the temporary file beside `db` and checked there (a file that
// every failure removes), so that no backup is ever held whole in memory. Then the
// previous database (with its -wal and -shm) is kept as "db-onceki-<timestamp>.sqlite3" and the image
// written durably in its place; a crash at any moment leaves the previous or the restored database
// complete at `db`. After a sealed backup "guvenlik.json" is archived and rewritten from its recovery
// header, and "yedekleme.json" rewritten for its data key, so that later backups open with the
// restored secrets. An empty secret counts as none.
RestoreResult restore_database(const fs::path& backup, const fs::path& db,
                               const std::optional<std::string>& password,
                               const std::optional<std::string>& recovery_key,
                               const RestoreOptions& options = {});

// The restore service as the shell finds it among the application's services after initialisation.
class Service {
 public:
  RestoreResult restore_database(const fs::path& backup, const fs::path& db,
                                 const std::optional<std::string>& password,
                                 const std::optional<std::string>& recovery_key) const;
};

}  // namespace backend::backup_restore
