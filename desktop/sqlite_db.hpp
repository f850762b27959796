#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop/errors.hpp"

struct sqlite3;

namespace desktop::sqlite_db {

inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

// A failure reported by SQLite. The text is SQLite's generic one for the result code, never the
// connection's message, which may quote the data.
class DatabaseError : public std::runtime_error, public errors::TracedError {
 public:
  explicit DatabaseError(int code);
  int code() const noexcept { return code_; }
  // A short identifier such as "SQLITE_NOTADB".
  std::string code_name() const;

 private:
  int code_;
};

std::string result_code_name(int code);

struct OpenOptions {
  bool read_only = false;
  bool create = false;
  std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT;
};

// One connection for one check, query or snapshot; closed when the object goes. A database, or a
// journal, WAL or shared-memory file beside it, that exists but is not a regular file is refused with
// SQLITE_CANTOPEN before SQLite opens anything.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& path, const OpenOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const noexcept { return db_; }
  void execute(const std::string& sql);
  // The first column of the first row as text; absent without a row or for NULL.
  std::optional<std::string> query_text(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace desktop::sqlite_db
