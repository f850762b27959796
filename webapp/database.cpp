/*
 * Wraps SQLite in a connection that caches compiled statements and a statement type that borrows
 * one and hands it back when it ends. The cache sits behind a shared pointer that statements hold
 * only weakly, so a statement outliving its connection finalises itself instead. A mutex-guarded
 * process-wide path names the database, and connection() gives each thread its own Connection to
 * it.
 */
#include "webapp/database.hpp"

#include <sqlite3.h>

#include <memory>
#include <mutex>

namespace webapp::database {
namespace {

std::mutex path_mutex;
std::optional<std::filesystem::path> configured_path;

// With a handle, the connection's extended code is thrown rather than the primary code passed in.
void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) throw DatabaseError(db != nullptr ? sqlite3_extended_errcode(db) : code);
}

}  // namespace

DatabaseError::DatabaseError(int code) : std::runtime_error(sqlite3_errstr(code)), code_(code) {}

DatabaseError::DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

Connection::Connection(const std::filesystem::path& path) : path_(path) {
  // Opened without SQLite's own locking; connection() hands each thread a separate Connection.
  const int code = sqlite3_open_v2(path.string().c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still leave a handle allocated, so it is closed here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(code);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(BUSY_TIMEOUT.count()));
  try {
    execute("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is closed here
    // instead.
    sqlite3_close_v2(db_);
    throw;
  }
}

Connection::~Connection() {
  // Statements on loan are not in the map; they finalise themselves once the weak pointer expires
  // along with this connection.
  for (const auto& [sql, statement] : *kept_) sqlite3_finalize(statement);
  kept_->clear();
  sqlite3_close_v2(db_);
}

void Connection::execute(const std::string& sql) { check(db_, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr)); }

sqlite3_stmt* Connection::prepare(const std::string& sql) {
  // Taken out while in use: the same query may run twice at once (nested), each with its own statement.
  if (const auto found = kept_->find(sql); found != kept_->end()) {
    sqlite3_stmt* statement = found->second;
    kept_->erase(found);
    return statement;
  }
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in the text is compiled; anything after it is ignored, because the
  // tail is not asked for.
  const int code = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    check(db_, code);
  }
  // Only blanks or comments: there would be nothing to step, bind or read.
  if (statement == nullptr) throw DatabaseError(SQLITE_MISUSE, NO_STATEMENT_MESSAGE);
  return statement;
}

void Connection::keep(Kept& kept, const std::string& sql, sqlite3_stmt* statement) noexcept {
  // Ends any read it holds and drops its values, which may be secrets.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // A second copy of one query is finalised when a copy is already back. For example, outer and
  // inner code both run Q: the inner copy returns to the cache first, so the outer copy is
  // finalised when it ends.
  if (kept.size() >= MAX_KEPT_STATEMENTS || kept.contains(sql)) {
    sqlite3_finalize(statement);
    return;
  }
  try {
    // emplace may throw on allocation; the statement is finalised then, because this runs from a
    // destructor.
    kept.emplace(sql, statement);
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

Statement::Statement(Connection& connection, const std::string& sql)
    : kept_(connection.kept_), sql_(sql), statement_(connection.prepare(sql)) {}

Statement::~Statement() {
  if (const auto kept = kept_.lock()) {
    Connection::keep(*kept, sql_, statement_);
  } else {
    // The connection closed first; SQLite ends it once its last statement is gone.
    sqlite3_finalize(statement_);
  }
}

Statement& Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away after the call.
  check(sqlite3_db_handle(statement_), sqlite3_bind_text(statement_, index, value.data(),
                                                         static_cast<int>(value.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_db_handle(statement_), sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_db_handle(statement_), sqlite3_bind_null(statement_, index));
  return *this;
}

bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Any other code, such as busy after the timeout or a constraint failure, throws with the
  // connection's extended code.
  throw DatabaseError(sqlite3_extended_errcode(sqlite3_db_handle(statement_)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  // A NULL column gives an empty string, just as empty text does; is_null tells the two apart.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

void set_path(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(path_mutex);
  configured_path = path;
}

std::optional<std::filesystem::path> path() {
  std::lock_guard lock(path_mutex);
  return configured_path;
}

Connection& connection() {
  thread_local std::unique_ptr<Connection> own;
  const auto wanted = path();
  // A thread's existing connection stays open while no path is set; it is replaced only on a later
  // call with a path.
  if (!wanted) throw DatabaseError(SQLITE_MISUSE, "Veritabanı ayarlanmadı.");
  // When set_path has changed the path, for example through reset and a new initialise, the old
  // connection is closed before the new one opens.
  if (!own || own->path() != *wanted) {
    own.reset();
    own = std::make_unique<Connection>(*wanted);
  }
  return *own;
}

}  // namespace webapp::database
