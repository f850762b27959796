#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "base/traced_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace webapp::database {

inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};
// How many prepared statements a connection keeps for use again.
inline constexpr std::size_t MAX_KEPT_STATEMENTS = 64;
inline constexpr const char* NO_STATEMENT_MESSAGE = "SQL metninde çalıştırılacak bir deyim yok.";

// SQLite's generic text for the result code; the connection's own message may quote data, so it is
// left out.
class DatabaseError : public std::runtime_error, public base::traced_error::TracedError {
 public:
  explicit DatabaseError(int code);
  DatabaseError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A connection in WAL mode with a 5 s busy timeout and foreign keys on. It keeps the statements it has
// prepared, so that a handler asking the same query at every request does not parse it each time.
class Connection {
 public:
  // Creates the file when it does not exist.
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const noexcept { return db_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  void execute(const std::string& sql);

 private:
  friend class Statement;
  using Kept = std::unordered_map<std::string, sqlite3_stmt*>;
  sqlite3_stmt* prepare(const std::string& sql);
  static void keep(Kept& kept, const std::string& sql, sqlite3_stmt* statement) noexcept;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // Shared with its statements only weakly: one that outlives the connection finalises itself.
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

// One prepared statement; parameters are numbered from 1, columns from 0. Its connection takes it back
// when it ends.
class Statement {
 public:
  Statement(Connection& connection, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // True while there is a row to read.
  bool step();
  bool is_null(int column) const;
  std::string text(int column) const;
  std::int64_t integer(int column) const;
  sqlite3_stmt* handle() const noexcept { return statement_; }

 private:
  std::weak_ptr<Connection::Kept> kept_;
  std::string sql_;
  sqlite3_stmt* statement_ = nullptr;
};

// Where the handlers' database lives; set once when the application is initialised.
void set_path(const std::optional<std::filesystem::path>& path);
std::optional<std::filesystem::path> path();

// The calling thread's own connection to that database, opened on first use and kept for the life of
// the thread (reopened when the path has changed). Throws DatabaseError when no database is set.
Connection& connection();

}  // namespace webapp::database
