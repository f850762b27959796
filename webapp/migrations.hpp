#pragma once
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/traced_error.hpp"

namespace webapp::migrations {

// The table where applied migrations are recorded.
inline constexpr const char* RECORD_TABLE = "webapp_migrations";

// A migration cannot be read, ordered or applied; the text names the component, the file and, when
// SQLite refused it, SQLite's own message.
class MigrationError : public std::runtime_error, public base::traced_error::TracedError {
 public:
  using std::runtime_error::runtime_error;
};

// Where a component keeps its SQL files: <directory>/NNNN_name.sql.
struct Source {
  std::string component;
  std::filesystem::path directory;
};

using Key = std::pair<std::string, std::string>;  // component, name ("0001_initial")

struct Migration {
  std::string component;
  std::string name;  // file name without ".sql"
  int number = 0;
  std::filesystem::path file;
  std::vector<Key> depends;  // the previous one of its component, then any "-- depends:" line
};

// Every migration of the sources, checked: names, dependencies that exist, no cycle. Throws MigrationError.
std::vector<Migration> load_graph(const std::vector<Source>& sources);

// The migrations recorded in the database; empty for a missing file or a database without the table.
std::set<Key> applied(const std::filesystem::path& db_path);

// What has still to run to bring the database to every component's newest migration, each after what
// it depends on.
std::vector<Migration> plan(const std::vector<Migration>& graph, const std::set<Key>& done);

bool has_pending(const std::filesystem::path& db_path, const std::vector<Source>& sources);

// Runs the plan; each migration in its own transaction together with its record row, so a failing one
// leaves the database as it was before it. Returns what ran.
std::vector<Key> apply(const std::filesystem::path& db_path, const std::vector<Source>& sources);

}  // namespace webapp::migrations
