/*
 * Tests check_database_integrity on SQLite files that are missing, empty, healthy, in WAL mode
 * with pending changes, plain text, index-damaged or locked. make_healthy builds a populated table
 * with an index, and damage_index_page rewrites bytes of that index's root page directly on disk.
 * check() runs the integrity check and turns any DatabaseCorruptError into a Checked record of
 * refusal, nested cause and hint. Each refusal that reaches its catch also asserts the fixed
 * message and exit code 3. The damaged files are read before and after the check to prove they
 * stay unchanged and that no journal or WAL side file is created.
 */
#include "desktop/integrity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "desktop/errors.hpp"
#include "desktop/logging_setup.hpp"
#include "support/test_support.hpp"

using desktop::errors::DatabaseCorruptError;
using desktop::integrity::check_database_integrity;
using desktop::sqlite_db::Connection;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Rows that make_healthy inserts, enough that the table and its index spread over many pages of
// the file.
constexpr int kRows = 3000;

// All inserts run inside one explicit BEGIN/COMMIT, so the 3000 rows commit once instead of once
// per statement.
void make_healthy(const fs::path& path) {
  Connection db(path, {.create = true});
  db.execute("CREATE TABLE ogrenci (id INTEGER PRIMARY KEY, ad TEXT, sinif TEXT)");
  db.execute("CREATE INDEX ogrenci_ad ON ogrenci(ad)");
  db.execute("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    // The name is zero-padded to five digits and the class cycles through 0..11; for i = 7 the row
    // is 'Öğrenci 00007' in class '7-A'.
    db.execute(fmt::format("INSERT INTO ogrenci (ad, sinif) VALUES ('Öğrenci {:05}', '{}-A')", i, i % 12));
  }
  db.execute("COMMIT");
}

// Overwrites the cell pointers of the index's root page: SQLite reports one problem row.
void damage_index_page(const fs::path& path) {
  int root_page = 0;
  {
    // The connection lives only in this block, so it is closed before the raw bytes are read and
    // rewritten and no open handle keeps cached pages or a lock on the file.
    Connection db(path);
    root_page = std::stoi(*db.query_text("SELECT rootpage FROM sqlite_schema WHERE name = 'ogrenci_ad'"));
  }
  std::string bytes = test_support::read_file(path);
  const size_t page_size = 4096;
  // Pages are numbered from 1 and the file is taken to use SQLite's default 4096-byte pages: root
  // page 5 begins at 4 * 4096 = 16384, and the write starts 12 bytes into it.
  const size_t offset = static_cast<size_t>(root_page - 1) * page_size + 12;
  // A failing ASSERT in a void helper only returns from the helper, so the test itself goes on and
  // then fails when its checks on the file do not hold.
  ASSERT_LT(offset + 64, bytes.size());
  for (size_t i = 0; i < 64; ++i) bytes[offset + i] = static_cast<char>(0x5A);
  test_support::write_file(path, bytes);
}

// The result of one check: when check_database_integrity returns normally, every field keeps its
// default of false or empty.
struct Checked {
  bool refused = false;
  bool has_cause = false;
  std::string hint;
};

// Only DatabaseCorruptError is caught. Any other exception leaves this helper and fails the test.
Checked check(const fs::path& db, std::optional<fs::path> backup_dir = std::nullopt,
               std::chrono::milliseconds timeout = desktop::sqlite_db::DEFAULT_BUSY_TIMEOUT) {
  Checked checked;
  try {
    check_database_integrity(db, {.backup_dir = backup_dir, .busy_timeout = timeout});
  } catch (const DatabaseCorruptError& error) {
    checked.refused = true;
    // This is true when the thrown object also derives from std::nested_exception, as
    // std::throw_with_nested makes it, which means a lower-level error was kept as the cause.
    checked.has_cause = dynamic_cast<const std::nested_exception*>(&error) != nullptr;
    checked.hint = error.hint();
    EXPECT_EQ(error.message(), "Veri dosyası bozuk görünüyor; program veriyi korumak için açılmadı.");
    EXPECT_EQ(error.exit_code(), 3);
  }
  return checked;
}

}  // namespace

TEST(IntegrityCheck, PassesForMissingEmptyHealthyAndWalDatabases) {
  TempDir temp;
  // A path that does not exist passes, and the file must not appear afterwards.
  EXPECT_FALSE(check(temp / "yok.sqlite3").refused);
  EXPECT_FALSE(fs::exists(temp / "yok.sqlite3")) << "the check must not create the database";

  // A zero-byte file passes and keeps its size of zero.
  test_support::write_file(temp / "bos.sqlite3", "");
  EXPECT_FALSE(check(temp / "bos.sqlite3").refused);
  EXPECT_EQ(fs::file_size(temp / "bos.sqlite3"), 0u);

  make_healthy(temp / "saglam.sqlite3");
  EXPECT_FALSE(check(temp / "saglam.sqlite3").refused);

  // A WAL database whose changes still sit in the -wal file, its writer still open.
  make_healthy(temp / "wal.sqlite3");
  // This writer stays open through the check. WAL mode with autocheckpoint set to 0 keeps the new
  // row in the -wal file, and the ASSERT confirms that it is there.
  Connection writer(temp / "wal.sqlite3");
  writer.execute("PRAGMA journal_mode=WAL");
  writer.execute("PRAGMA wal_autocheckpoint=0");
  writer.execute("INSERT INTO ogrenci (ad, sinif) VALUES ('Son', '9-B')");
  ASSERT_GT(fs::file_size(temp / "wal.sqlite3-wal"), 0u);
  EXPECT_FALSE(check(temp / "wal.sqlite3").refused);
}

TEST(IntegrityCheck, RefusesDamagedFilesAndLeavesThemByteForByte) {
  TempDir temp;
  // Text that is not a database is refused with SQLite's not-a-database error kept as the cause.
  test_support::write_file(temp / "metin.sqlite3", "Bu bir veritabanı değil, yalnızca bir metin dosyası.\n");
  make_healthy(temp / "hasarli.sqlite3");
  damage_index_page(temp / "hasarli.sqlite3");

  const struct {
    const char* name;
    bool cause_expected;  // a database error behind the refusal, rather than a reported problem
    const char* log_line;
  } cases[] = {
      {"metin.sqlite3", true, "ERROR tirvan_vezav.integrity Bütünlük denetimi açılamadı: SQLITE_NOTADB\n"},
      {"hasarli.sqlite3", false, "ERROR tirvan_vezav.integrity Bütünlük denetimi başarısız.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs into its own fresh directory, so the log searched below holds only that
    // case's lines.
    TempDir logs;
    desktop::logging_setup::configure_logging(logs.path());
    const std::string before = test_support::read_file(temp / c.name);
    const Checked checked = check(temp / c.name, temp / "yedekler");
    EXPECT_TRUE(checked.refused);
    EXPECT_EQ(checked.has_cause, c.cause_expected);
    EXPECT_EQ(test_support::read_file(temp / c.name), before);
    EXPECT_FALSE(fs::exists(temp / (std::string(c.name) + "-journal")));
    EXPECT_FALSE(fs::exists(temp / (std::string(c.name) + "-wal")));
    const std::string log = test_support::read_file(logs / "uygulama.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    // The log names the kind of failure but must not carry SQLite's problem report or error text.
    EXPECT_EQ(log.find("tree page"), std::string::npos) << "the problem's text stays out of the log";
    EXPECT_EQ(log.find("not a database"), std::string::npos) << "SQLite's message stays out of the log";
  }
}

TEST(IntegrityCheck, ADatabaseLockedLongerThanTheBusyWaitCountsAsDamaged) {
  TempDir temp;
  make_healthy(temp / "kilitli.sqlite3");
  Connection holder(temp / "kilitli.sqlite3");
  // The exclusive transaction with a pending write keeps any other connection from reading the
  // file until ROLLBACK.
  holder.execute("BEGIN EXCLUSIVE");
  holder.execute("INSERT INTO ogrenci (ad, sinif) VALUES ('Yazılıyor', '1-A')");
  // With a 50 ms busy wait the check gives up and reports the file as damaged, with the busy error
  // kept as the cause. Once the lock is gone, the same file passes with the default wait.
  const Checked checked = check(temp / "kilitli.sqlite3", std::nullopt, std::chrono::milliseconds(50));
  EXPECT_TRUE(checked.refused);
  EXPECT_TRUE(checked.has_cause);
  holder.execute("ROLLBACK");
  EXPECT_FALSE(check(temp / "kilitli.sqlite3").refused);
}

TEST(IntegrityCheck, HintNamesTheBackupFolderFirstWhenGiven) {
  TempDir temp;
  test_support::write_file(temp / "metin.sqlite3", "metin");
  // Without a backup folder the hint is the guidance alone; with one, a line naming the folder
  // comes first.
  const std::string guidance = desktop::integrity::RESTORE_GUIDANCE;
  EXPECT_EQ(check(temp / "metin.sqlite3").hint, guidance);
  EXPECT_EQ(check(temp / "metin.sqlite3", fs::path("/veri/yedekler")).hint,
            "Yedek klasörü: /veri/yedekler\n" + guidance);
}

// SQLite takes UTF-8 file names; a profile folder such as "Gülşen" in the ANSI code page would fail
// every start on a Turkish Windows.
TEST(IntegrityCheck, ANonAsciiFolderReachesSqliteAndTheHintInUtf8) {
  TempDir temp;
  // The folder is built from a u8 literal, so the path holds the UTF-8 bytes whatever the locale
  // is.
  const fs::path folder = temp / fs::path(u8"Gülşen");
  fs::create_directories(folder);
  make_healthy(folder / "db.sqlite3");
  EXPECT_FALSE(check(folder / "db.sqlite3").refused);

  test_support::write_file(folder / "metin.sqlite3", "metin");
  // The expected hint is built from the path's UTF-8 bytes, so the comparison checks that the hint
  // is UTF-8 too.
  const std::u8string temp_name = temp.path().u8string();
  EXPECT_EQ(check(folder / "metin.sqlite3", folder / "yedekler").hint,
            "Yedek klasörü: " + std::string(temp_name.begin(), temp_name.end()) + "/Gülşen/yedekler\n" +
                desktop::integrity::RESTORE_GUIDANCE);
}
