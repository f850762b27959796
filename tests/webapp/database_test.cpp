#include "webapp/database.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace {

using namespace webapp::database;
using test_support::TempDir;

std::string pragma(Connection& connection, const std::string& name) {
  Statement statement(connection, "PRAGMA " + name);
  return statement.step() ? statement.text(0) : "";
}

TEST(Database, OpensInWalWithBusyTimeoutAndForeignKeys) {
  TempDir dir;
  Connection connection(dir / "db.sqlite3");
  EXPECT_EQ(pragma(connection, "journal_mode"), "wal");
  EXPECT_EQ(pragma(connection, "busy_timeout"), "5000");
  EXPECT_EQ(pragma(connection, "foreign_keys"), "1");
  connection.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p REFERENCES parent(id));");
  EXPECT_THROW(connection.execute("INSERT INTO child VALUES (7)"), DatabaseError);
}

// Statements are kept by their connection for the next use of the same query.
TEST(Database, AKeptStatementComesBackClearedAndHoldsNothing) {
  TempDir dir;
  Connection connection(dir / "db.sqlite3");
  connection.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);");

  // The value bound last time is not there for the next use: it may have been a secret.
  {
    Statement first(connection, "SELECT ?1");
    first.bind(1, "gizli");
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.text(0), "gizli");
  }
  {
    Statement again(connection, "SELECT ?1");
    ASSERT_TRUE(again.step());
    EXPECT_TRUE(again.is_null(0));
  }

  // Left in the middle of its rows, a statement ends its read: the table can be dropped at once.
  {
    Statement rows(connection, "SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(rows.step());
  }
  {
    Statement rows(connection, "SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.integer(0), 1);
  }
  EXPECT_NO_THROW(connection.execute("DROP TABLE t"));
  EXPECT_THROW(Statement(connection, "SELECT v FROM t"), DatabaseError);
  // A text without a statement is refused when prepared, not when stepped.
  for (const char* empty : {"", "  ", "-- yalnızca yorum"}) {
    EXPECT_THROW(Statement(connection, empty), DatabaseError) << empty;
  }
}

TEST(Database, AStatementLeftByAnExceptionHoldsNoLockForOthers) {
  TempDir dir;
  Connection connection(dir / "db.sqlite3");
  connection.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);");
  for (const char* sql : {"SELECT v FROM t", "INSERT INTO t VALUES (9) RETURNING v"}) {
    try {
      Statement rows(connection, sql);
      ASSERT_TRUE(rows.step());
      throw std::runtime_error("işleyici hatası");
    } catch (const std::runtime_error&) {
    }
  }
  Connection other(dir / "db.sqlite3");
  EXPECT_NO_THROW(other.execute("INSERT INTO t VALUES (4)"));
  Statement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.step());
  EXPECT_EQ(checkpoint.integer(0), 0) << "the checkpoint was blocked";
}

TEST(Database, TheSameQueryCanRunInsideItself) {
  TempDir dir;
  Connection connection(dir / "db.sqlite3");
  connection.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);");
  const std::string sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  std::vector<std::int64_t> seen;
  Statement outer(connection, sql);
  outer.bind(1, std::int64_t{1});
  while (outer.step()) {
    Statement inner(connection, sql);
    inner.bind(1, outer.integer(0));
    while (inner.step()) seen.push_back(outer.integer(0) * 10 + inner.integer(0));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{11, 12, 13, 22, 23, 33}));
}

TEST(Database, AStatementThatOutlivesItsConnectionEndsOnItsOwn) {
  TempDir dir;
  set_path(dir / "a.sqlite3");
  {
    Statement outliving(connection(), "SELECT 1");
    ASSERT_TRUE(outliving.step());
    // The thread's connection is reopened on the new path; the old one closes under the statement.
    set_path(dir / "b.sqlite3");
    EXPECT_EQ(connection().path(), dir / "b.sqlite3");
  }
  EXPECT_NO_THROW(Statement(connection(), "SELECT 1").step());
  set_path(std::nullopt);
}

TEST(Database, EachThreadHasItsOwnConnectionOpenedOnFirstUse) {
  TempDir dir;
  set_path(std::nullopt);
  EXPECT_THROW(connection(), DatabaseError);

  set_path(dir / "a.sqlite3");
  Connection* mine = &connection();
  EXPECT_EQ(&connection(), mine);
  Connection* other = nullptr;
  std::thread([&] { other = &connection(); }).join();
  EXPECT_NE(other, mine);

  // A new path (another test's database) is a new connection on the same thread.
  set_path(dir / "b.sqlite3");
  EXPECT_EQ(connection().path(), dir / "b.sqlite3");
  set_path(std::nullopt);
}

}  // namespace
