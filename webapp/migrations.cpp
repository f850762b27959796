/*
 * Finds each component's SQL migration files, links them into a dependency graph, orders them and
 * applies the pending ones to an SQLite database. load_graph reads each Source through
 * read_component, which chains each file to the previous one of its component. It then adds
 * cross-component edges from a "-- depends:" first line and calls plan once only to reject cycles.
 * plan repeatedly picks the first ready migration and skips keys already in done. applied reads
 * those keys from RECORD_TABLE, and apply runs each planned file in its own transaction together
 * with its record row.
 */
#include "webapp/migrations.hpp"

#include <sqlite3.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <sstream>

#include "webapp/database.hpp"

namespace webapp::migrations {
namespace {

namespace fs = std::filesystem;

bool is_digits(std::string_view text) {
  // Empty text is not digits, so an empty name part fails.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // Only ASCII letters, digits and underscore count; a hyphen or a dot makes the name invalid.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "0001_initial.sql" -> 1; absent for any other name.
std::optional<int> file_number(std::string_view name) {
  // The shortest valid name, "0001_a.sql", has 10 characters: four digits, underscore, one name
  // character and ".sql".
  if (name.size() < 10 || !name.ends_with(".sql") || name[4] != '_') return std::nullopt;
  // The name part runs from index 5 up to ".sql". For "0001_initial.sql" (16 characters) that is
  // substr(5, 7), which is "initial".
  if (!is_digits(name.substr(0, 4)) || !is_word(name.substr(5, name.size() - 9))) return std::nullopt;
  // Leading zeros are dropped, so "0012" gives 12.
  return std::stoi(std::string(name.substr(0, 4)));
}

// Splits on spaces and tabs only and skips runs of them, so "  a\t b " gives {"a", "b"}.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string label(const Migration& migration) {
  return fmt::format("{}/{}", migration.component, migration.file.filename().string());
}

std::string read_text(const Migration& migration) {
  // Binary mode keeps the bytes exactly as stored, including any \r before a newline.
  std::ifstream in(migration.file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves in failed, which is reported here.
  if (!in) throw MigrationError(fmt::format("Göç dosyası okunamadı: {}", label(migration)));
  return text.str();
}

std::string first_line(const std::string& text) {
  // Takes the text up to the first newline, or the whole text if there is none.
  std::string line = text.substr(0, text.find('\n'));
  // Drops the \r of a CRLF line ending so the dependency line still parses.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<Migration> read_component(const Source& source) {
  std::error_code error;
  // The error_code overload turns an unreadable path into false, and so into a MigrationError,
  // rather than a filesystem exception.
  if (!fs::is_directory(source.directory, error)) {
    throw MigrationError(
        fmt::format("Göç klasörü bulunamadı: {} ({})", source.component, source.directory.string()));
  }
  std::vector<Migration> found;
  for (const auto& entry : fs::directory_iterator(source.directory)) {
    const std::string name = entry.path().filename().string();
    // Files not ending in ".sql" are ignored, while a ".sql" file with a bad name is an error.
    if (entry.path().extension() != ".sql") continue;
    const auto number = file_number(name);
    if (!number) {
      throw MigrationError(fmt::format("Göç dosyasının adı NNNN_ad.sql biçiminde değil: {}/{}", source.component, name));
    }
    found.push_back(Migration{.component = source.component,
                              .name = name.substr(0, name.size() - 4),
                              .number = *number,
                              .file = entry.path(),
                              .depends = {}});
  }
  // Sorts by number because directory_iterator gives no particular order; the duplicate check
  // below relies on equal numbers being next to each other.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].number == found[i - 1].number) {
      throw MigrationError(fmt::format("Aynı numaralı iki göç var: {} ve {}", label(found[i - 1]), label(found[i])));
    }
    // Each migration depends on the one before it in number order, and gaps are allowed: 0003
    // follows 0001 directly.
    if (i > 0) found[i].depends.emplace_back(source.component, found[i - 1].name);
  }
  return found;
}

}  // namespace

std::vector<Migration> load_graph(const std::vector<Source>& sources) {
  std::vector<Migration> graph;
  for (const auto& source : sources) {
    // A broken component throws before any later source is read.
    auto found = read_component(source);
    graph.insert(graph.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // "-- depends: <component> NNNN" names the other component's migration by number.
  for (auto& migration : graph) {
    const std::string line = first_line(read_text(migration));
    if (!line.starts_with("--")) continue;
    // The text after "--" is split into words, so "-- depends: core 0002" gives {"depends:",
    // "core", "0002"}.
    const auto parts = words(std::string_view(line).substr(2));
    // A first-line comment that is not a depends line is ignored.
    if (parts.empty() || parts[0] != "depends:") continue;
    if (parts.size() != 3 || !is_word(parts[1]) || parts[2].size() != 4 || !is_digits(parts[2])) {
      throw MigrationError(fmt::format("Göçün bağımlılık satırı '-- depends: <bileşen> NNNN' biçiminde değil: {}",
                                       label(migration)));
    }
    const std::string component(parts[1]);
    // The target is found by component and number across the whole graph, but the edge stores the
    // target's name, which is what plan compares.
    const int number = std::stoi(std::string(parts[2]));
    const auto target = std::find_if(graph.begin(), graph.end(), [&](const Migration& other) {
      return other.component == component && other.number == number;
    });
    if (target == graph.end()) {
      throw MigrationError(fmt::format("Göçün bağımlılığı bulunamadı: {} '{} {}' göçüne bağlı.", label(migration),
                                       component, parts[2]));
    }
    migration.depends.emplace_back(target->component, target->name);
  }
  // Every migration must be reachable in an order; a cycle leaves some behind.
  plan(graph, {});
  return graph;
}

// Each pass rescans from the start and takes the first ready migration, so ties follow graph
// order. For [a/0001, a/0002, b/0001 depending on a/0002] with nothing done, the result is a/0001,
// a/0002, b/0001.
std::vector<Migration> plan(const std::vector<Migration>& graph, const std::set<Key>& done) {
  std::vector<Migration> order;
  // Seeding placed with done makes dependencies that are already applied count as satisfied.
  std::set<Key> placed(done);
  std::vector<bool> taken(graph.size(), false);
  // Repeatedly take the first migration (in component order, then number) whose dependencies are in place.
  for (;;) {
    bool progress = false;
    for (size_t i = 0; i < graph.size(); ++i) {
      if (taken[i]) continue;
      const Migration& migration = graph[i];
      const Key key{migration.component, migration.name};
      // Applied migrations are marked taken without entering the result.
      if (done.contains(key)) {
        taken[i] = true;
        continue;
      }
      const bool ready = std::all_of(migration.depends.begin(), migration.depends.end(),
                                     [&](const Key& dependency) { return placed.contains(dependency); });
      if (!ready) continue;
      order.push_back(migration);
      placed.insert(key);
      taken[i] = true;
      progress = true;
      // Breaking out restarts the scan at index 0, so an earlier migration that has just become
      // ready goes before later ones.
      break;
    }
    if (!progress) break;
  }
  // Any migration never taken had a dependency that was neither done nor placed, and it is listed
  // by label in the error.
  std::vector<std::string> stuck;
  for (size_t i = 0; i < graph.size(); ++i) {
    if (!taken[i]) stuck.push_back(label(graph[i]));
  }
  if (!stuck.empty()) {
    throw MigrationError(fmt::format("Göçlerin bağımlılıkları bir döngü oluşturuyor: {}", fmt::join(stuck, ", ")));
  }
  return order;
}

std::set<Key> applied(const fs::path& db_path) {
  std::set<Key> done;
  std::error_code error;
  // The existence check comes first, so a missing file yields an empty set without opening a
  // connection.
  if (!fs::exists(db_path, error)) return done;
  database::Connection connection(db_path);
  database::Statement exists(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  exists.bind(1, std::string(RECORD_TABLE));
  // No record table means nothing has been recorded yet.
  if (!exists.step()) return done;
  database::Statement rows(connection, fmt::format("SELECT component, name FROM {}", RECORD_TABLE));
  while (rows.step()) done.emplace(rows.text(0), rows.text(1));
  return done;
}

bool has_pending(const fs::path& db_path, const std::vector<Source>& sources) {
  // Loading the graph can throw the same MigrationError as load_graph itself.
  return !plan(load_graph(sources), applied(db_path)).empty();
}

std::vector<Key> apply(const fs::path& db_path, const std::vector<Source>& sources) {
  // The graph is loaded and checked before the database is opened, so bad files fail before
  // anything is written.
  const auto graph = load_graph(sources);
  database::Connection connection(db_path);
  // The composite primary key rejects a second record of the same migration.
  connection.execute(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (component TEXT NOT NULL, name TEXT NOT NULL, applied_at TEXT NOT NULL, "
      "PRIMARY KEY (component, name))",
      RECORD_TABLE));
  std::vector<Key> ran;
  // applied runs after the table is created, so on a fresh database it finds the table empty
  // rather than missing.
  for (const auto& migration : plan(graph, applied(db_path))) {
    const std::string sql = read_text(migration);
    sqlite3* db = connection.handle();
    // The error message is read before ROLLBACK because the rollback can replace it; fail throws,
    // so no later step of this migration runs.
    const auto fail = [&](const char* stage) {
      const std::string message = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw MigrationError(fmt::format("Göç {} başarısız: {}: {}", stage, label(migration), message));
    };
    // BEGIN IMMEDIATE takes the write lock at the start rather than at the file's first write.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("başlatılırken");
    // sqlite3_exec runs every statement in the file in turn and stops at the first that fails.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("uygulanırken");
    // sqlite3_get_autocommit returns non-zero when no transaction is open.
    if (sqlite3_get_autocommit(db) != 0) {
      // The file ended the transaction itself; its record would no longer go with it.
      throw MigrationError(fmt::format("Göç dosyası kendi işlemini açıp kapatmamalı: {}", label(migration)));
    }
    sqlite3_stmt* record = nullptr;
    const std::string insert = fmt::format(
        "INSERT INTO {} (component, name, applied_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
        RECORD_TABLE);
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &record, nullptr) != SQLITE_OK) fail("kaydedilirken");
    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
    sqlite3_bind_text(record, 1, migration.component.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(record, 2, migration.name.c_str(), -1, SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(record);
    // The statement is finalized before its result is checked, so the failure path does not keep
    // it open.
    sqlite3_finalize(record);
    if (stepped != SQLITE_DONE) fail("kaydedilirken");
    // The commit makes the migration and its record row permanent together.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("kaydedilirken");
    // If a later migration fails, the exception drops this list, but migrations already committed
    // stay applied.
    ran.emplace_back(migration.component, migration.name);
  }
  return ran;
}

}  // namespace webapp::migrations
