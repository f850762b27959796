/*
 * Wraps SQLite for short-lived connections. Before sqlite3_open_v2 runs,
 * refuse_files_that_are_not_regular checks the database and its side files. Connection owns the
 * handle and turns each failing result into a DatabaseError, which carries only the numeric code.
 * query_text prepares, steps and finalizes a single statement through the Statement unique_ptr.
 * result_code_name maps a code's primary part to a readable name.
 */
#include "desktop/sqlite_db.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>

#include "desktop/file_names.hpp"

namespace desktop::sqlite_db {
namespace {

// Lets Statement finalize the prepared statement on every exit from query_text, including when a
// step throws.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Only SQLITE_OK passes here. Step results such as SQLITE_ROW and SQLITE_DONE would throw, so
// query_text checks those itself.
void check(int code) {
  if (code != SQLITE_OK) throw DatabaseError(code);
}

// SQLite opens its journal blocking and takes a FIFO or a device for an empty file, so a FIFO named
// "-journal" would hang the open and a device in place of the database would swallow every write.
// Entries that do not exist, or whose status cannot be read, are left to SQLite.
void refuse_files_that_are_not_regular(const std::filesystem::path& path) {
  // An empty path or ":memory:" names no file at that path, so there is nothing to inspect.
  if (path.empty() || path == ":memory:") return;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    std::error_code ignored;
    // The error_code overload does not throw. An unreadable status yields file_type::none and is
    // let through to SQLite.
    const auto type = std::filesystem::status(file, ignored).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none ||
        type == std::filesystem::file_type::regular) {
      continue;
    }
    // status follows symbolic links, so a link to a regular file passes. Any other existing type,
    // such as a directory, FIFO or device, is refused.
    throw DatabaseError(SQLITE_CANTOPEN);
  }
}

}  // namespace

DatabaseError::DatabaseError(int code) : std::runtime_error(sqlite3_errstr(code)), code_(code) {}

std::string DatabaseError::code_name() const { return result_code_name(code_); }

std::string result_code_name(int code) {
  // Masking keeps the primary code of an extended one: 266 (SQLITE_IOERR with 1<<8 set) & 0xff =
  // 10, which names "SQLITE_IOERR".
  switch (code & 0xff) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_NOTICE: return "SQLITE_NOTICE";
    case SQLITE_WARNING: return "SQLITE_WARNING";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    // A primary code not listed is shown with the full, unmasked code after the prefix.
    default: return "SQLITE_" + std::to_string(code);
  }
}

Connection::Connection(const std::filesystem::path& path, const OpenOptions& options) {
  refuse_files_that_are_not_regular(path);
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // read_only wins: SQLITE_OPEN_CREATE is added only for read-write opens.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  // SQLite takes UTF-8 file names; path.string() is the ANSI code page on Windows.
  const int code = sqlite3_open_v2(file_names::name_bytes(path).c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails, so it is closed before throwing to
    // avoid leaking it.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(code);
  }
  // From here on, failures carry extended codes; code_name reduces them to the primary name.
  sqlite3_extended_result_codes(db_, 1);
  // With the default, a locked database is retried for up to 5000 ms before SQLITE_BUSY is
  // returned.
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

// Runs every statement in sql in turn. Any rows are discarded and the first failure throws.
void Connection::execute(const std::string& sql) { check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr)); }

std::optional<std::string> Connection::query_text(const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  // Length -1 reads up to the terminating NUL. Only the first statement is prepared; any text
  // after it is ignored.
  check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr));
  Statement statement(raw);
  std::optional<std::string> first;
  bool first_row = true;
  // Every row is fetched so that the statement runs to its end.
  for (;;) {
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE) break;
    // An error on a later row still throws, even when the first row has already been read.
    if (code != SQLITE_ROW) throw DatabaseError(code);
    if (first_row) {
      // A NULL column gives a null pointer and leaves the result absent. Empty text gives ""
      // instead.
      if (const auto* text = sqlite3_column_text(statement.get(), 0)) {
        first = std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
      }
      first_row = false;
    }
  }
  return first;
}

}  // namespace desktop::sqlite_db
