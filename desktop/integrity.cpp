/*
 * Opens the SQLite database and runs an integrity check that reports at most one problem. A
 * failure to open or query it, or any result other than "ok", throws DatabaseCorruptError with the
 * user message and a restore hint naming the backup folder when one is given.
 */
#include "desktop/integrity.hpp"

#include <fmt/format.h>

#include "desktop/errors.hpp"
#include "desktop/file_names.hpp"
#include "desktop/logging_setup.hpp"

namespace desktop::integrity {
namespace {

logging_setup::Logger& log() { return logging_setup::get_logger("tirvan_vezav.integrity"); }

std::string hint(const std::optional<std::filesystem::path>& backup_dir) {
  if (!backup_dir) return RESTORE_GUIDANCE;
  // A copy, since make_preferred changes the path in place.
  const std::filesystem::path shown = std::filesystem::path(*backup_dir).make_preferred();
  return fmt::format("Yedek klasörü: {}\n{}", file_names::name_bytes(shown), RESTORE_GUIDANCE);
}

}  // namespace

void check_database_integrity(const std::filesystem::path& db_path, const CheckOptions& options) {
  std::error_code ignored;
  // An error from exists counts as a missing file, so the check is skipped.
  if (!std::filesystem::exists(db_path, ignored)) return;

  std::string result;
  try {
    sqlite_db::Connection connection(db_path, {.busy_timeout = options.busy_timeout});
    // A query returning no row becomes "", which fails the "ok" test below.
    result = connection.query_text("PRAGMA integrity_check(1)").value_or("");
  } catch (const sqlite_db::DatabaseError& error) {
    log().error(fmt::format("Bütünlük denetimi açılamadı: {}", error.code_name()));
    // The DatabaseError stays attached as the nested exception.
    std::throw_with_nested(errors::DatabaseCorruptError(USER_MESSAGE, {.hint = hint(options.backup_dir)}));
  }
  if (result != "ok") {
    log().error("Bütünlük denetimi başarısız.");
    throw errors::DatabaseCorruptError(USER_MESSAGE, {.hint = hint(options.backup_dir)});
  }
}

}  // namespace desktop::integrity
