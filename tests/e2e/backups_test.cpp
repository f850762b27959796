// Each start takes the day's backup and rotates old ones only beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>

#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string day(int days_back) {
  const std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void make_database(const fs::path& path) {
  fs::create_directories(path.parent_path());
  desktop::sqlite_db::Connection db(path, {.create = true});
  db.execute("CREATE TABLE sinav (id INTEGER PRIMARY KEY, ad TEXT)");
  db.execute("INSERT INTO sinav (ad) VALUES ('Fizik'), ('Kimya')");
}

}  // namespace

// The program runs against a data directory that already holds one database and several dated
// backups, and the test checks which backup names remain after it has run.
TEST(Backups, TodaysBackupIsTakenAndBackupsOlderThanTwoWeeksGo) {
  TempDir temp;
  const fs::path root = temp / "veri";
  fs::create_directories(root / "data");
  {
    desktop::sqlite_db::Connection db(root / "data" / "db.sqlite3", {.create = true});
    db.execute("CREATE TABLE sinav (id INTEGER PRIMARY KEY, ad TEXT)");
    db.execute("INSERT INTO sinav (ad) VALUES ('Fizik'), ('Kimya')");
  }
  // Days counted back from now; the program reads the same local calendar.
  const std::vector<int> old_days = {1, 13, 14, 15, 40};
  // Each fake backup holds plain text, not a database, so for these files only their names are
  // checked after the run.
  for (const int days : old_days) {
    test_support::write_file(root / "backups" / ("gunluk-" + day(days) + ".tsbak"), "eski yedek");
  }
  // This name does not have the backup pattern, so rotation has to leave it where it is.
  test_support::write_file(root / "backups" / "notlar.txt", "dokunulmaz");

  // The bare backend stops at its health check with its own exit code. That happens after the data
  // steps, so the daily backup and the rotation have already run by then.
  const auto result =
      e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}, e2e::bare_backend(temp));
  EXPECT_EQ(result.exit_code, e2e::kBareBackendExit) << result.err;
  EXPECT_NE(result.err.find(e2e::kBareBackendStops), std::string::npos) << result.err;

  const std::string today = "gunluk-" + day(0) + ".tsbak";
  // The days 1, 13 and 14 stay, while 15 and 40 are removed. A file 14 days back is therefore
  // still kept, and a file 15 days back is not.
  const std::set<std::string> want = {today, "gunluk-" + day(1) + ".tsbak", "gunluk-" + day(13) + ".tsbak",
                                      "gunluk-" + day(14) + ".tsbak", "notlar.txt"};
  EXPECT_EQ(names(root / "backups"), want);
  // No key material exists in this data directory, so today's backup is a plain SQLite file and
  // can be opened read-only to check its rows.
  desktop::sqlite_db::Connection copy(root / "backups" / today, {.read_only = true});
  EXPECT_EQ(copy.query_text("SELECT group_concat(ad, ',') FROM sinav"), "Fizik,Kimya");
  // With a limit of 1, integrity_check reports at most one problem, and it returns "ok" when there
  // is none.
  EXPECT_EQ(copy.query_text("PRAGMA integrity_check(1)"), "ok");
}

// Directories named like backups once stopped the conversion before the daily backup (or the
// rotation half way) on every start, so that no backup was ever taken again.
TEST(Backups, DirectoriesNamedLikeBackupsStopNothing) {
  TempDir temp;
  const fs::path root = temp / "veri";
  make_database(root / "data" / "db.sqlite3");
  // The password hash row, the public key config and guvenlik.json together make the start write
  // sealed backups. The last assertion checks this through the TSBAK prefix.
  desktop::sqlite_db::Connection(root / "data" / "db.sqlite3")
      .execute("CREATE TABLE okul_schoolconfig (app_password_hash TEXT); "
               "INSERT INTO okul_schoolconfig VALUES ('pbkdf2$x')");
  desktop::backup_crypto::ensure_public_config(root / "data", std::vector<std::uint8_t>(32, 7));
  test_support::write_file(root / "data" / "guvenlik.json", R"({"parola": {"salt": "a", "sarmal": "b"}})");
  const std::string old = "gunluk-" + day(40) + ".tsbak";
  const std::set<std::string> odd = {"gunluk-x.sqlite3", "gunluk-" + day(30) + ".tsbak"};
  // Writing "icinde" inside each name turns that name into a non-empty directory. One name does
  // not match the date form, and the other is dated 30 days back, which is old enough for
  // rotation.
  for (const auto& name : odd) test_support::write_file(root / "backups" / name / "icinde", "");
  test_support::write_file(root / "backups" / old, "eski düz yedek");

  const auto result =
      e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}, e2e::bare_backend(temp));
  EXPECT_EQ(result.exit_code, e2e::kBareBackendExit) << result.err;
  EXPECT_NE(result.err.find(e2e::kBareBackendStops), std::string::npos) << result.err;

  const std::string today = "gunluk-" + day(0) + ".tsbak";
  std::set<std::string> want = odd;
  want.insert(today);
  // The expected set is both directories plus today's backup. The plain 40-day backup is expected
  // to be gone.
  EXPECT_EQ(names(root / "backups"), want) << "the old backup was sealed, then rotated away";
  EXPECT_EQ(test_support::read_file(root / "backups" / today).substr(0, 5), "TSBAK");
}
