/*
 * Runs migrations against real SQLite files in a temporary directory. Each test writes numbered
 * .sql files under backend/migrations/<component>, calls has_pending, apply or load_graph, and
 * compares the database before and after through dump. The tests pin several rules. Files run in
 * number order and follow "-- depends:" lines across components. has_pending neither creates the
 * file nor accepts a broken graph. A failing file is rolled back by itself while earlier files
 * stay applied. Every error names the file at fault.
 */
#include "webapp/migrations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_support.hpp"
#include "webapp/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webapp::migrations;
using test_support::TempDir;
using test_support::write_file;

// Tables of the database and the rows of the record, for before/after comparisons.
std::string dump(const fs::path& db_path) {
  // Lists table names, each followed by ";", then the recorded migrations as component/name in
  // rowid order, e.g. "a;webapp_migrations;okul/0001_initial;". The record table is read only if
  // it exists, so a database that was never migrated still dumps.
  webapp::database::Connection connection(db_path);
  std::string out;
  webapp::database::Statement tables(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (tables.step()) out += tables.text(0) + ";";
  webapp::database::Statement has_record(connection,
                                         "SELECT 1 FROM sqlite_master WHERE name = 'webapp_migrations'");
  if (has_record.step()) {
    webapp::database::Statement rows(connection, "SELECT component, name FROM webapp_migrations ORDER BY rowid");
    while (rows.step()) out += rows.text(0) + "/" + rows.text(1) + ";";
  }
  return out;
}

// add writes a file under backend/migrations/<component>. source pairs a component name with that
// folder.
class MigrationsTest : public ::testing::Test {
 protected:
  void add(const std::string& component, const std::string& file, const std::string& sql) {
    write_file(backend / "migrations" / component / file, sql);
  }
  Source source(const std::string& component) { return {component, backend / "migrations" / component}; }

  // dir must be declared first: members are initialised in declaration order, and backend and db
  // are built from it.
  TempDir dir;
  fs::path backend = dir / "backend";
  fs::path db = dir / "db.sqlite3";
};

TEST_F(MigrationsTest, AFreshDatabaseGetsEverythingInDependencyOrder) {
  add("okul", "0001_initial.sql", "CREATE TABLE okul_schoolconfig (id INTEGER PRIMARY KEY, name TEXT);");
  add("okul", "0002_theme.sql", "ALTER TABLE okul_schoolconfig ADD COLUMN theme TEXT;");
  // The other component's first migration needs okul's second one.
  add("sinav", "0001_initial.sql",
      "-- depends: okul 0002\n"
      "CREATE TABLE sinav_exam (id INTEGER PRIMARY KEY, school INTEGER REFERENCES okul_schoolconfig(id));");
  // A file not ending in .sql is skipped rather than treated as a broken migration.
  add("sinav", "README.txt", "not a migration");
  // The sources are listed with sinav first, yet okul runs first, so the order comes from the
  // dependency graph and not from the list.
  const std::vector<Source> sources{source("sinav"), source("okul")};

  EXPECT_TRUE(has_pending(db, sources));
  // On a missing file has_pending answers true without opening the database.
  EXPECT_FALSE(fs::exists(db)) << "asking must not create the database";
  const auto ran = webapp::migrations::apply(db, sources);
  EXPECT_EQ(ran, (std::vector<Key>{{"okul", "0001_initial"}, {"okul", "0002_theme"}, {"sinav", "0001_initial"}}));
  EXPECT_EQ(dump(db),
            "okul_schoolconfig;sinav_exam;webapp_migrations;okul/0001_initial;okul/0002_theme;sinav/0001_initial;");
  EXPECT_FALSE(has_pending(db, sources));
  // Nothing pending: applying again changes nothing.
  EXPECT_TRUE(webapp::migrations::apply(db, sources).empty());

  webapp::database::Connection connection(db);
  webapp::database::Statement stamp(connection, "SELECT applied_at FROM webapp_migrations LIMIT 1");
  ASSERT_TRUE(stamp.step());
  // Only the length is compared against a sample timestamp, because the real time changes from run
  // to run.
  EXPECT_EQ(stamp.text(0).size(), std::string("2024-01-01T00:00:00.000Z").size());
}

TEST_F(MigrationsTest, APartlyMigratedDatabaseGetsOnlyTheRest) {
  add("okul", "0001_initial.sql", "CREATE TABLE a (x);");
  EXPECT_EQ(webapp::migrations::apply(db, {source("okul")}).size(), 1u);
  add("okul", "0002_more.sql", "CREATE TABLE b (x);");
  // Numbers need not be consecutive. Files added after an earlier run are picked up, and recorded
  // ones are skipped.
  add("okul", "0010_after_a_gap.sql", "CREATE TABLE c (x);");
  EXPECT_TRUE(has_pending(db, {source("okul")}));
  EXPECT_EQ(webapp::migrations::apply(db, {source("okul")}), (std::vector<Key>{{"okul", "0002_more"}, {"okul", "0010_after_a_gap"}}));
  EXPECT_EQ(dump(db), "a;b;c;webapp_migrations;okul/0001_initial;okul/0002_more;okul/0010_after_a_gap;");
}

TEST_F(MigrationsTest, AnEmptyDatabaseFileHasEverythingPending) {
  add("okul", "0001_initial.sql", "CREATE TABLE a (x);");
  // A database with only unrelated tables, and no record table, still counts every migration as
  // pending.
  webapp::database::Connection(db).execute("CREATE TABLE unrelated (x)");
  EXPECT_TRUE(has_pending(db, {source("okul")}));
}

TEST_F(MigrationsTest, AFailingMigrationLeavesTheDatabaseAsItWasBeforeIt) {
  add("okul", "0001_initial.sql", "CREATE TABLE a (x);");
  add("okul", "0002_good.sql", "CREATE TABLE b (x); INSERT INTO a VALUES (1);");
  // The first statement would succeed; the second fails, so neither may stay.
  add("okul", "0003_broken.sql", "CREATE TABLE c (x);\nINSERT INTO a VALUES (2);\nSELEC nonsense;");
  add("okul", "0004_never.sql", "CREATE TABLE d (x);");

  try {
    webapp::migrations::apply(db, {source("okul")});
    FAIL() << "no error";
  } catch (const MigrationError& error) {
    const std::string text = error.what();
    // The message holds both the component/file path and SQLite's own error text.
    EXPECT_NE(text.find("okul/0003_broken.sql"), std::string::npos) << text;
    EXPECT_NE(text.find("near \"SELEC\": syntax error"), std::string::npos) << text;
  }
  // Table c and the second insert from 0003 are rolled back and 0004 never runs, while 0002's
  // insert stays, so a holds exactly one row.
  EXPECT_EQ(dump(db), "a;b;webapp_migrations;okul/0001_initial;okul/0002_good;");
  webapp::database::Connection connection(db);
  webapp::database::Statement count(connection, "SELECT count(*) FROM a");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 1);
  EXPECT_TRUE(has_pending(db, {source("okul")}));
}

TEST_F(MigrationsTest, AFileThatEndsItsOwnTransactionIsAnError) {
  // The file's own COMMIT would end the transaction that the rollback in the test above depends
  // on, so apply refuses it with MigrationError.
  add("okul", "0001_initial.sql", "CREATE TABLE a (x); COMMIT;");
  EXPECT_THROW(webapp::migrations::apply(db, {source("okul")}), MigrationError);
}

TEST_F(MigrationsTest, BrokenGraphsAreErrorsNamingTheFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "component/file", sql
    std::string want_in_message;
  };
  // Each case also carries a sinav file so that both source folders exist. The last two cases
  // cover a name with no numeric prefix and two okul files sharing 0001, and the error must name
  // the first of them.
  const Case cases[] = {
      {"cycle",
       {{"okul/0001_a.sql", "-- depends: sinav 0001\nSELECT 1;"}, {"sinav/0001_b.sql", "-- depends: okul 0001\nSELECT 1;"}},
       "döngü"},
      {"missing migration of another component",
       {{"okul/0001_a.sql", "SELECT 1;"}, {"sinav/0001_b.sql", "-- depends: okul 0002\nSELECT 1;"}},
       "sinav/0001_b.sql 'okul 0002'"},
      {"unknown component", {{"okul/0001_a.sql", "-- depends: yok 0001\nSELECT 1;"}, {"sinav/0001_b.sql", ""}},
       "okul/0001_a.sql 'yok 0001'"},
      {"malformed depends line", {{"okul/0001_a.sql", "-- depends: sinav\nSELECT 1;"}, {"sinav/0001_b.sql", ""}},
       "okul/0001_a.sql"},
      {"file name without number", {{"okul/initial.sql", ""}, {"sinav/0001_b.sql", ""}}, "okul/initial.sql"},
      {"two files with one number", {{"okul/0001_a.sql", ""}, {"okul/0001_b.sql", ""}, {"sinav/0001_b.sql", ""}},
       "okul/0001_a.sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files so that cases do not mix.
    fs::remove_all(backend);
    for (const auto& [file, sql] : c.files) write_file(backend / "migrations" / file, sql);
    try {
      load_graph({source("okul"), source("sinav")});
      ADD_FAILURE() << "no error";
    } catch (const MigrationError& error) {
      EXPECT_NE(std::string(error.what()).find(c.want_in_message), std::string::npos) << error.what();
    }
    // has_pending loads the graph before touching the database, so a broken graph throws and the
    // file is never created.
    EXPECT_THROW(has_pending(db, {source("okul"), source("sinav")}), MigrationError);
    EXPECT_FALSE(fs::exists(db));
  }
}

TEST_F(MigrationsTest, AMissingMigrationsFolderIsAnError) {
  // The okul folder was never written, so loading the graph fails.
  EXPECT_THROW(load_graph({source("okul")}), MigrationError);
}

}  // namespace
