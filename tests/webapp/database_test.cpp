#include "webapp/database.hpp"

#include <gtest/gtest.h>

#include <thread>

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
