#include "backend/src/backup_restore.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "backend/src/recovery_key.hpp"
#include "backend/src/secret.hpp"
#include "backend/src/security_state.hpp"
#include "base/file_reader.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/backup_crypto.hpp"
#include "webapp/application.hpp"

namespace backend::backup_restore {
namespace {

namespace crypto = desktop::backup_crypto;
using Bytes = std::vector<std::uint8_t>;
using security_state::Slot;

constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};
// The file header is 100 bytes; anything shorter is no database.
constexpr std::size_t SQLITE_HEADER_BYTES = 100;
constexpr std::size_t WRITE_VERSION_OFFSET = 18;
constexpr std::size_t READ_VERSION_OFFSET = 19;
constexpr std::uint8_t WAL_MARKER = 2;
constexpr std::uint8_t ROLLBACK_MARKER = 1;
constexpr const char* SCHOOL_TABLE = "okul_schoolconfig";

// Pieces in which images and databases are copied: none is ever held whole.
constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

// What opening a sealed backup's header gives; empty for a plain backup.
struct Unlocked {
  Bytes recovery_header;
  std::optional<secret::Key> data_key;
};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Any SQLite failure while the image is examined: the image is not sound.
struct ImageFault {};

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw ImageFault{};
  }
  return Statement(raw);
}

bool step(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw ImageFault{};
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

[[noreturn]] void throw_unreadable(const fs::path& backup) {
  const std::u8string name = backup.filename().u8string();
  std::throw_with_nested(
      BackupRestoreError(fmt::format(fmt::runtime(UNREADABLE_MESSAGE), std::string(name.begin(), name.end()))));
}

bool is_sealed(const fs::path& backup) {
  try {
    const Bytes head = base::file_reader::read_head(backup, crypto::MAGIC.size());
    return head.size() == crypto::MAGIC.size() && std::equal(crypto::MAGIC.begin(), crypto::MAGIC.end(), head.begin());
  } catch (const fs::filesystem_error&) {
    throw_unreadable(backup);
  }
}

std::optional<secret::Key> open_header(const security_state::State& state,
                                       const std::optional<std::string>& password,
                                       const std::optional<std::string>& recovery_key) {
  if (password) {
    if (auto key = security_state::unwrap(state, Slot::password, *password)) return key;
  }
  if (recovery_key) {
    const auto canonical = recovery_key::parse(*recovery_key);
    if (!canonical) throw BackupRestoreError(RECOVERY_KEY_MALFORMED_MESSAGE);
    if (auto key = security_state::unwrap(state, Slot::recovery_key, *canonical)) return key;
  }
  return std::nullopt;
}

// The data key of a sealed backup, from its recovery header and a secret; only the header is read.
Unlocked unlock(const fs::path& backup, std::optional<std::string> password,
                std::optional<std::string> recovery_key) {
  if (password && password->empty()) password.reset();
  if (recovery_key && recovery_key->empty()) recovery_key.reset();
  Bytes header;
  try {
    header = crypto::embedded_recovery_metadata(backup);
  } catch (const fs::filesystem_error&) {
    throw_unreadable(backup);
  }
  const std::optional<security_state::State> state = security_state::parse(header);
  if (!state) throw BackupRestoreError(HEADER_UNUSABLE_MESSAGE);
  if (!password && !recovery_key) throw BackupRestoreError(SECRET_MISSING_MESSAGE);
  std::optional<secret::Key> data_key = open_header(*state, password, recovery_key);
  if (!data_key) throw BackupRestoreError(SECRET_WRONG_MESSAGE);
  return Unlocked{std::move(header), std::move(data_key)};
}

// Writes the backup's image, decrypted when it is sealed, into `image` piece by piece; returns its
// first bytes (the database header). A failure to write is the disk's, not the backup's.
Bytes write_image(const fs::path& backup, const Unlocked& unlocked, desktop::atomic_file::Writer& image) {
  Bytes head;
  bool writing = false;
  const auto sink = [&](std::span<const std::uint8_t> piece) {
    if (head.size() < SQLITE_HEADER_BYTES) {
      const std::size_t take = std::min(SQLITE_HEADER_BYTES - head.size(), piece.size());
      head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    }
    writing = true;
    image.write(piece);
    writing = false;
  };
  try {
    if (unlocked.data_key) {
      crypto::decrypt_file(backup, unlocked.data_key->bytes(), sink);
    } else {
      base::file_reader::read_pieces(backup, PIECE_BYTES, sink);
    }
  } catch (const fs::filesystem_error&) {
    if (writing) throw;
    throw_unreadable(backup);
  }
  return head;
}

std::set<webapp::migrations::Key> known_migrations(const RestoreOptions& options) {
  const auto graph = webapp::migrations::load_graph(options.migration_sources
                                                        ? *options.migration_sources
                                                        : webapp::application::current().migration_sources());
  std::set<webapp::migrations::Key> known;
  for (const auto& migration : graph) known.emplace(migration.component, migration.name);
  return known;
}

Db open_image(const fs::path& path) {
  sqlite3* raw = nullptr;
  const std::u8string name = path.u8string();
  const int code =
      sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (code != SQLITE_OK) throw ImageFault{};
  return db;
}

void check_open_image(const fs::path& path, const std::set<webapp::migrations::Key>& known) {
  try {
    const Db db = open_image(path);
    {
      const Statement integrity = prepare(db.get(), "PRAGMA integrity_check");
      if (!step(integrity.get()) || column_text(integrity.get(), 0) != "ok")
        throw BackupRestoreError(DAMAGED_MESSAGE);
    }
    const Statement tables =
        prepare(db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?1, ?2)");
    sqlite3_bind_text(tables.get(), 1, SCHOOL_TABLE, -1, SQLITE_STATIC);
    sqlite3_bind_text(tables.get(), 2, webapp::migrations::RECORD_TABLE, -1, SQLITE_STATIC);
    if (!step(tables.get()) || sqlite3_column_int(tables.get(), 0) != 2)
      throw BackupRestoreError(FOREIGN_MESSAGE);
    const Statement records = prepare(
        db.get(), fmt::format("SELECT component, name FROM {}", webapp::migrations::RECORD_TABLE).c_str());
    while (step(records.get())) {
      if (!known.contains({column_text(records.get(), 0), column_text(records.get(), 1)})) {
        throw BackupRestoreError(NEWER_MESSAGE);
      }
    }
  } catch (const ImageFault&) {
    throw BackupRestoreError(DAMAGED_MESSAGE);
  }
}

// Checks the image in the temporary file before it is put in place. An image marked WAL would need
// side files to be opened, so it is marked for the rollback journal while it is checked and then
// given back the bytes the backup holds.
void check_image(desktop::atomic_file::Writer& image, const Bytes& head, const RestoreOptions& options) {
  if (head.size() < SQLITE_HEADER_BYTES || !std::equal(SQLITE_HEADER.begin(), SQLITE_HEADER.end(), head.begin())) {
    throw BackupRestoreError(NOT_A_DATABASE_MESSAGE);
  }
  const std::set<webapp::migrations::Key> known = known_migrations(options);
  const std::array<std::uint8_t, 2> markers = {head[WRITE_VERSION_OFFSET], head[READ_VERSION_OFFSET]};
  std::array<std::uint8_t, 2> checked = markers;
  for (std::uint8_t& marker : checked) {
    if (marker == WAL_MARKER) marker = ROLLBACK_MARKER;
  }
  if (checked != markers) image.write_at(WRITE_VERSION_OFFSET, checked);
  check_open_image(image.temporary(), known);
  if (checked != markers) image.write_at(WRITE_VERSION_OFFSET, markers);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

bool entry_exists(const fs::path& path) {
  std::error_code code;
  return fs::symlink_status(path, code).type() != fs::file_type::not_found;
}

void copy_durably(const fs::path& from, const fs::path& to) {
  desktop::atomic_file::Writer copy(to);
  base::file_reader::read_pieces(from, PIECE_BYTES, [&copy](std::span<const std::uint8_t> piece) { copy.write(piece); });
  copy.commit();
}

// Folds the previous database's WAL into its main file (and rolls back a hot journal), so that the
// main file alone is that database once its side files go. A damaged database may refuse: its
// complete copy is already set aside.
void settle(const fs::path& db) {
  sqlite3* raw = nullptr;
  const std::u8string path = db.u8string();
  const int code =
      sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const Db connection(raw);
  if (code != SQLITE_OK) return;
  sqlite3_busy_timeout(connection.get(), 5000);
  sqlite3_exec(connection.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  sqlite3_exec(connection.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

// A copy that lacks its WAL would pass for the previous database while missing what the WAL held; the
// database itself is still complete in place.
void remove_partial_copy(const fs::path& kept) {
  std::error_code ignored;
  fs::remove(kept, ignored);
  for (const std::string_view suffix : SIDE_SUFFIXES) fs::remove(with_suffix(kept, suffix), ignored);
}

// Keeps the previous database, side files included, under a new name beside it and clears its side
// files away from `db`. The database stays complete at `db` throughout.
std::optional<fs::path> set_aside(const fs::path& db, file_stamp::TimePoint now) {
  const fs::path dir = db.parent_path();
  std::optional<fs::path> kept;
  if (entry_exists(db)) {
    kept = file_stamp::unused_path(dir, PREVIOUS_DB_PREFIX, PREVIOUS_DB_SUFFIX, now,
                                   {SIDE_SUFFIXES[0], SIDE_SUFFIXES[1], SIDE_SUFFIXES[2]});
    bool any_side = false;
    try {
      copy_durably(db, *kept);
      for (const std::string_view suffix : SIDE_SUFFIXES) {
        const fs::path side = with_suffix(db, suffix);
        if (!entry_exists(side)) continue;
        copy_durably(side, with_suffix(*kept, suffix));
        any_side = true;
      }
    } catch (...) {
      remove_partial_copy(*kept);
      throw;
    }
    if (any_side) settle(db);
  }
  // Side files without their database too: SQLite would lay them over the restored image.
  for (const std::string_view suffix : SIDE_SUFFIXES) fs::remove(with_suffix(db, suffix));
  desktop::atomic_file::sync_directory(dir);
  return kept;
}

}  // namespace

RestoreResult restore_database(const fs::path& backup, const fs::path& db,
                               const std::optional<std::string>& password,
                               const std::optional<std::string>& recovery_key,
                               const RestoreOptions& options) {
  const Unlocked unlocked = is_sealed(backup) ? unlock(backup, password, recovery_key) : Unlocked{};
  const fs::path absolute_db = fs::absolute(db);
  // The image goes to the temporary file of the database and is checked there; it is removed on
  // every failure, so that nothing else on disk has changed up to the commit.
  desktop::atomic_file::Writer image(absolute_db);
  check_image(image, write_image(backup, unlocked, image), options);

  const file_stamp::TimePoint now = file_stamp::now(options.now);
  const fs::path data_dir = absolute_db.parent_path();
  RestoreResult result;
  result.old_db_path = set_aside(absolute_db, now);
  image.commit();
  if (!unlocked.data_key) return result;

  // Until both files agree again no backup may be sealed: one sealed for the key file's data key with
  // the other's recovery header would open with no secret. Without a key file backups wait instead,
  // and opening the lock writes it anew.
  fs::remove(crypto::config_path(data_dir));
  desktop::atomic_file::sync_directory(data_dir);
  security_state::replace_file(data_dir, unlocked.recovery_header, {.now = options.now});
  result.state_written = true;
  crypto::ensure_public_config(data_dir, unlocked.data_key->bytes(), {.replace = true});
  return result;
}

RestoreResult Service::restore_database(const fs::path& backup, const fs::path& db,
                                        const std::optional<std::string>& password,
                                        const std::optional<std::string>& recovery_key) const {
  return backup_restore::restore_database(backup, db, password, recovery_key);
}

}  // namespace backend::backup_restore
