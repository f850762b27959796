/*
 * Exercises the backup module through its public calls: daily and pre-migration backups, the
 * choice between a plain SQLite image and a sealed container, the snapshot of a live database, the
 * password-hash fingerprint behind that choice, conversion of plain backups to sealed ones, and
 * rotation. Each fixture test gets a fresh temporary directory with a data directory and a backups
 * directory. The test also routes the backup logger into a collector, so tests can compare exact
 * "LEVEL message" lines. Helpers build a WAL database of kRows rows, optionally with a
 * password-hash table. They verify a result by opening it, either as a copied file or, for
 * decrypted bytes, from memory. A fixed date goes into every call, so the expected file names
 * never depend on the real clock.
 */
#include "desktop/backup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/atomic_file.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/integrity.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/sqlite_db.hpp"
#include "support/collected_log.hpp"
#include "support/test_support.hpp"

namespace backup = desktop::backup;
namespace crypto = desktop::backup_crypto;
namespace ls = desktop::logging_setup;
using desktop::sqlite_db::Connection;
using desktop::sqlite_db::DatabaseError;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::year_month_day;


namespace {

// Passed as `today` to every backup and rotation call, so daily names end in 2025-03-15 and
// rotation cutoffs are measured from this date.
constexpr year_month_day kToday{std::chrono::year(2025), std::chrono::March, std::chrono::day(15)};
// Written by make_database and expected back from every restored image. The snapshot tests add one
// row and expect kRows + 1.
constexpr int kRows = 500;
// The same bytes install the public config and decrypt sealed containers, so a successful decrypt
// shows the backup was sealed for this installation's key.
const crypto::Bytes kDataKey(32, 0x42);
// Deliberately not in any canonical JSON layout: the header must carry these bytes as they are.
const std::string kSecurityState =
    "{\"kdf\": {\"n\": 16384},\n  \"parola\": {\"salt\": \"c2FsdA==\", \"sarmal\": \"c2FybWFs\"},\n"
    "  \"kurtarma\": {\"salt\": \"dHV6\", \"sarmal\": \"a3VydGFybWE=\"}}\n";

// Byte-for-byte conversions, so file content read as a string can go to the crypto calls and
// decrypted output can be compared with string literals.
crypto::Bytes bytes(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }
std::string text(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Tells a sealed container from a plain file by its leading magic bytes. The size test comes
// first, so a file shorter than the magic is never read past its end.
bool sealed(const std::string& content) {
  return content.size() >= crypto::MAGIC.size() &&
         std::equal(crypto::MAGIC.begin(), crypto::MAGIC.end(),
                    reinterpret_cast<const uint8_t*>(content.data()));
}

// A database of the hosted application's shape; `hash_sql` fills the password column when given.
void make_database(const fs::path& path, bool wal = true,
                    std::optional<std::string> hash_sql = std::nullopt) {
  // Creates the parent first, so the database can sit in data(), which a fresh TempDir does not
  // yet have.
  fs::create_directories(path.parent_path());
  Connection db(path, {.create = true});
  // journal_mode returns a row, hence query_text. In WAL mode, header bytes 18 and 19 become 2,
  // which the plain-mode test checks and check_image undoes.
  if (wal) db.query_text("PRAGMA journal_mode=WAL");
  db.execute("CREATE TABLE ogrenci (id INTEGER PRIMARY KEY, ad TEXT)");
  // One transaction for all kRows inserts, so the rows commit together instead of one commit per
  // row.
  db.execute("BEGIN");
  for (int i = 0; i < kRows; ++i)
    db.execute(fmt::format("INSERT INTO ogrenci (ad) VALUES ('Öğrenci {:04}')", i));
  db.execute("COMMIT");
  if (hash_sql) {
    // The column has no declared type, so each literal keeps its own storage class: NULL, text,
    // blob, integer or real. PlainModeOnlyForAnEmptyFingerprint depends on this.
    db.execute("CREATE TABLE okul_schoolconfig (id INTEGER PRIMARY KEY, app_password_hash)");
    // hash_sql is spliced in as raw SQL. Callers therefore pass text quoted, as "'pbkdf2$abc'",
    // and numbers bare, as "7".
    db.execute(fmt::format("INSERT INTO okul_schoolconfig (app_password_hash) VALUES ({})", *hash_sql));
  }
}

// The defaults, an empty integrity string and rows = -1, stay in place when a query cannot run. An
// unopenable image then fails the "ok" and row-count expectations instead of passing.
struct ImageCheck {
  std::string integrity;
  int rows = -1;
};

// Reads the first integrity_check message and the ogrenci row count from an open connection. Each
// statement is finalized even when prepare failed, since finalizing a null statement is a no-op in
// SQLite.
ImageCheck check_connection(sqlite3* db) {
  ImageCheck check;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    // Copies the text into a std::string before finalize, because SQLite's column text pointer is
    // invalid once the statement is finalized.
    check.integrity = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ogrenci", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    check.rows = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  return check;
}

// Opens an image from memory. SQLite refuses an image still marked WAL (bytes 18 and 19 = 2) there,
// so the marker is switched to the rollback journal on this copy.
ImageCheck check_image(crypto::Bytes image) {
  // Both marker bytes must be 2 before they are rewritten. The size guard keeps an image under 20
  // bytes from being indexed past its end.
  if (image.size() >= 20 && image[18] == 2 && image[19] == 2) image[18] = image[19] = 1;
  Connection db(":memory:", {.create = true});
  // The buffer must come from sqlite3_malloc64, because FREEONCLOSE hands ownership to SQLite,
  // which releases it with sqlite3_free when the connection closes.
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  std::copy(image.begin(), image.end(), buffer);
  const int code = sqlite3_deserialize(db.handle(), "main", buffer, static_cast<sqlite3_int64>(image.size()),
                                       static_cast<sqlite3_int64>(image.size()),
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  // A refused image returns the default ImageCheck, so the caller's expectations fail.
  if (code != SQLITE_OK) return {};
  return check_connection(db.handle());
}

// Opens a backup file as the restore would put it in place: a copy under a database name.
ImageCheck check_file(const fs::path& backup, const fs::path& scratch) {
  // Clears the scratch directory first, so a db.sqlite3 left by an earlier case in the same test,
  // with its side files, cannot be what gets opened.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path copy = scratch / "db.sqlite3";
  // Opens a copy, so any journal or WAL files SQLite creates appear beside the copy, and the
  // backup under test is never opened directly.
  fs::copy_file(backup, copy, fs::copy_options::overwrite_existing);
  Connection db(copy);
  return check_connection(db.handle());
}

using test_support::CollectingHandler;
using test_support::LevelAndMessage;

// Sorted file names of a directory. A missing directory yields an empty list, which lets tests
// assert that no backups directory was created.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order of the given paths, unlike the directory overload. Tests use it to check the
// order in which files were sealed or deleted.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  return names;
}

// A data directory, a backups directory and the unit's log lines as "LEVEL message".
class BackupTest : public ::testing::Test {
 protected:
  // Debug level lets INFO and WARNING lines through. Turning off propagation keeps them out of
  // parent loggers while the collector records them.
  void SetUp() override {
    logger_.set_level(ls::Level::Debug);
    logger_.set_propagate(false);
    logger_.add_handler(handler_);
  }
  // Undoes SetUp, because the logger is looked up by name and shared with every later test in the
  // process.
  void TearDown() override {
    logger_.remove_handler(handler_);
    logger_.set_propagate(true);
    logger_.set_level(std::nullopt);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path db() const { return data() / "db.sqlite3"; }
  fs::path backups() const { return dir_ / "yedekler"; }
  // The name daily() must produce for kToday.
  fs::path daily_target() const { return backups() / "gunluk-2025-03-15.tsbak"; }
  // The temporary path atomic_file derives for the daily target. Tests fill it with stale content
  // first, then check that only the finished target is left.
  fs::path atomic_file_tmp() const { return desktop::atomic_file::temporary_path(daily_target()); }
  const std::vector<std::string>& logged() const { return handler_->texts; }

  // Writes the public config derived from kDataKey into data(), which makes sealed mode possible.
  void install_key() { crypto::ensure_public_config(data(), kDataKey); }
  // The default content is kSecurityState. Tests pass other content, such as "{}", to produce an
  // unusable security file.
  void install_security_state(const std::string& content = kSecurityState) {
    fs::create_directories(data());
    write_file(data() / crypto::SECURITY_STATE_FILE_NAME, content);
  }
  // Daily backup of the fixture database with the date pinned to kToday.
  std::optional<fs::path> daily() { return backup::daily_backup(db(), backups(), {.today = kToday}); }

  TempDir dir_;
  // Fetched by backup::LOGGER_NAME, so it is the same logger the unit writes to.
  ls::Logger& logger_ = ls::get_logger(backup::LOGGER_NAME);
  // LevelAndMessage formats each record as "LEVEL message", and the handler appends it to `texts`,
  // which logged() exposes.
  std::shared_ptr<CollectingHandler> handler_ =
      std::make_shared<CollectingHandler>(std::make_shared<LevelAndMessage>());
};

// --- Daily backup and the mode decision ---

TEST_F(BackupTest, FirstStartWithoutDatabaseWritesAndLogsNothing) {
  // With no database, both backup kinds return nullopt without creating anything. This includes
  // the database file itself, which opening could otherwise create.
  EXPECT_EQ(daily(), std::nullopt);
  EXPECT_EQ(backup::pre_migrate_backup(db(), backups(), "1.0.0", {.today = kToday}), std::nullopt);
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(logged().empty());
}

TEST_F(BackupTest, PlainModeWritesAConsistentSqliteImage) {
  make_database(db());
  fs::create_directories(backups());
  // A leftover temporary file, as an interrupted write would leave. After success, only the target
  // may remain in the directory.
  write_file(atomic_file_tmp(), "yarım kalmış");
  const auto written = daily();
  ASSERT_EQ(written, daily_target());
  EXPECT_EQ(names(backups()), std::vector<std::string>{"gunluk-2025-03-15.tsbak"});

  const std::string content = read_file(*written);
  // Uses the explicit-length constructor, because the 16-byte SQLite header ends in a NUL that a
  // plain literal would drop.
  EXPECT_EQ(content.substr(0, 16), std::string("SQLite format 3\0", 16));
  // The WAL marker stays as SQLite gave it.
  EXPECT_EQ(content[18], 2);
  EXPECT_EQ(content[19], 2);
  const ImageCheck check = check_file(*written, dir_ / "acilan");
  EXPECT_EQ(check.integrity, "ok");
  EXPECT_EQ(check.rows, kRows);
  EXPECT_EQ(logged(), std::vector<std::string>{"INFO Günlük yedek alındı: gunluk-2025-03-15.tsbak"});
}

// An existing target for today counts as done. The call still returns its path, leaves content and
// modification time as they were, and logs nothing.
TEST_F(BackupTest, SecondStartOnTheSameDayLeavesTheBackupAlone) {
  make_database(db());
  fs::create_directories(backups());
  write_file(daily_target(), "sabahki yedek");
  const auto before = fs::last_write_time(daily_target());

  EXPECT_EQ(daily(), daily_target());
  EXPECT_EQ(read_file(daily_target()), "sabahki yedek");
  EXPECT_EQ(fs::last_write_time(daily_target()), before);
  EXPECT_TRUE(logged().empty());
}

TEST_F(BackupTest, SealedModeEmbedsTheSecurityFileAndOpensWithTheDataKey) {
  struct Case {
    const char* name;
    std::optional<std::string> hash_sql;
  };
  // Both cases reach sealed mode. The first has a security file but no password table, so the
  // security file alone is enough.
  const Case cases[] = {
      {"security file, no fingerprint table", std::nullopt},
      {"security file and a password hash", "'pbkdf2$abc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears data, backups and captured log lines, because all cases share one fixture directory.
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(backups());
    handler_->texts.clear();
    make_database(db(), true, c.hash_sql);
    install_key();
    install_security_state();

    ASSERT_EQ(daily(), daily_target());
    const crypto::Bytes container = bytes(read_file(daily_target()));
    ASSERT_TRUE(sealed(text(container)));
    // The container's header must return the security file byte for byte, non-canonical layout
    // included.
    EXPECT_EQ(text(crypto::embedded_recovery_metadata(container)), kSecurityState);
    // Decrypting with the data key yields the SQLite image. check_image rewrites the WAL marker on
    // its copy so the image opens from memory.
    const ImageCheck check = check_image(crypto::decrypt_bytes(container, kDataKey));
    EXPECT_EQ(check.integrity, "ok");
    EXPECT_EQ(check.rows, kRows);
    EXPECT_EQ(names(backups()), std::vector<std::string>{"gunluk-2025-03-15.tsbak"});
    EXPECT_EQ(logged(), std::vector<std::string>{"INFO Günlük yedek alındı: gunluk-2025-03-15.tsbak"});
  }
}

// Each case must make both the daily and the pre-migration call skip. Each call logs the same
// warning once, and the older backup stays. The warning named is the first failing check: a
// missing key beats a damaged one, both beat the security file, and an undetermined fingerprint
// counts as sealed.
TEST_F(BackupTest, SealedModeSkipsWithTheFirstFailingCheckAndNeverWritesPlain) {
  enum class Key { None, Damaged, Good };
  struct Case {
    const char* name;
    std::optional<std::string> hash_sql;
    bool break_fingerprint;
    Key key;
    std::optional<std::string> security_state;
    const char* warning;
  };
  const Case cases[] = {
      {"password hash, no key file", "'pbkdf2$abc'", false, Key::None, std::nullopt,
       backup::NO_KEY_FILE_WARNING},
      {"no key file wins over an unusable security file", std::nullopt, false, Key::None, "{}",
       backup::NO_KEY_FILE_WARNING},
      {"damaged key file", "'pbkdf2$abc'", false, Key::Damaged, kSecurityState,
       backup::KEY_FILE_DAMAGED_WARNING},
      {"damaged key wins over an unusable security file", std::nullopt, false, Key::Damaged, "{}",
       backup::KEY_FILE_DAMAGED_WARNING},
      {"security file holding an empty object", std::nullopt, false, Key::Good, "{}",
       backup::NO_SECURITY_STATE_WARNING},
      {"password hash, security file lost", "'pbkdf2$abc'", false, Key::Good, std::nullopt,
       backup::NO_SECURITY_STATE_WARNING},
      {"fingerprint query fails, no security file", "'x'", true, Key::Good, std::nullopt,
       backup::NO_SECURITY_STATE_WARNING},
      {"fingerprint query fails, no key file", "'x'", true, Key::None, std::nullopt,
       backup::NO_KEY_FILE_WARNING},
      {"number as hash", "7", false, Key::Good, std::nullopt, backup::NO_SECURITY_STATE_WARNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(backups());
    handler_->texts.clear();
    make_database(db(), true, c.hash_sql);
    if (c.break_fingerprint) {
      // Renaming the column makes the fingerprint query fail. The mode must then be sealed, never
      // plain.
      Connection(db()).execute("ALTER TABLE okul_schoolconfig RENAME COLUMN app_password_hash TO baska");
    }
    if (c.key == Key::Good) install_key();
    // A config file the key loader cannot use, as opposed to no config file at all.
    if (c.key == Key::Damaged) write_file(crypto::config_path(data()), "{\"acik_anahtar\": \"kisa\"}");
    if (c.security_state) install_security_state(*c.security_state);
    fs::create_directories(backups());
    // An older backup that a skipped run must neither replace nor delete.
    write_file(backups() / "gunluk-2025-03-01.tsbak", "eski yedek");

    EXPECT_EQ(daily(), std::nullopt);
    EXPECT_EQ(backup::pre_migrate_backup(db(), backups(), "2.0", {.today = kToday}), std::nullopt);
    EXPECT_EQ(names(backups()), std::vector<std::string>{"gunluk-2025-03-01.tsbak"});
    const std::string warning = fmt::format("WARNING {}", c.warning);
    // Two identical lines: one from daily(), one from pre_migrate_backup().
    EXPECT_EQ(logged(), (std::vector<std::string>{warning, warning}));
  }
}

TEST_F(BackupTest, PlainModeOnlyForAnEmptyFingerprint) {
  struct Case {
    const char* hash_sql;
    bool plain;
  };
  // Plain mode only when the stored value is NULL, empty text, an empty blob, integer 0 or real
  // 0.0. Text '0', a space, a one-byte zero blob, 1.5 or a real hash all mean sealed. With no key
  // installed, those cases return nullopt.
  const Case cases[] = {
      {"NULL", true}, {"''", true},   {"X''", true},    {"0", true},    {"0.0", true},
      {"'0'", false}, {"' '", false}, {"X'00'", false}, {"1.5", false}, {"'pbkdf2$abc'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash_sql);
    fs::remove_all(data());
    fs::remove_all(backups());
    // No WAL here, so these cases also cover a database in rollback-journal mode.
    make_database(db(), false, c.hash_sql);
    const auto written = daily();
    if (c.plain) {
      ASSERT_EQ(written, daily_target());
      EXPECT_EQ(read_file(*written).substr(0, 15), "SQLite format 3");
    } else {
      EXPECT_EQ(written, std::nullopt);
    }
  }
}

TEST_F(BackupTest, AnySecurityEntryMeansSealedMode) {
  make_database(db());
  install_key();
  // A directory of that name is no usable security file, but it does say a password was set.
  fs::create_directories(data() / crypto::SECURITY_STATE_FILE_NAME);
  EXPECT_EQ(daily(), std::nullopt);
  EXPECT_EQ(logged(), std::vector<std::string>{fmt::format("WARNING {}", backup::NO_SECURITY_STATE_WARNING)});
}

TEST_F(BackupTest, FailedImageLeavesNoTargetAndNoTemporaryFile) {
  fs::create_directories(data());
  // A file that is not a database, so the fingerprint cannot be read and the image cannot be made.
  write_file(db(), std::string(4096, 'x'));  // not a database: the fingerprint is undetermined
  install_key();
  install_security_state();
  fs::create_directories(backups());
  write_file(atomic_file_tmp(), "yarım kalmış");

  // The error reaches the caller, and both the target and the pre-seeded temporary file are gone
  // afterwards.
  EXPECT_THROW(daily(), DatabaseError);
  EXPECT_TRUE(names(backups()).empty());
}

// --- Pre-migration backups ---

TEST_F(BackupTest, PreMigrationBackupNamesAndReuse) {
  struct Case {
    const char* version;
    const char* name;
  };
  // Version text is made safe for a file name. Blank becomes "bilinmeyen", and spaces and slashes
  // become underscores, so "../../1.0" stays a single name inside the backups directory.
  const Case cases[] = {
      {"1.0.0-rc.1", "pre-migrate-1.0.0-rc.1-2025-03-15.tsbak"},
      {"   ", "pre-migrate-bilinmeyen-2025-03-15.tsbak"},
      {"1.4.0 beta 2", "pre-migrate-1.4.0_beta_2-2025-03-15.tsbak"},
      {"../../1.0", "pre-migrate-.._.._1.0-2025-03-15.tsbak"},
  };
  make_database(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    handler_->texts.clear();
    const fs::path target = backups() / c.name;
    ASSERT_EQ(backup::pre_migrate_backup(db(), backups(), c.version, {.today = kToday}), target);
    // The pre-migration file must open as a database holding every row.
    EXPECT_EQ(check_file(target, dir_ / "acilan").rows, kRows);
    EXPECT_EQ(logged(),
              std::vector<std::string>{fmt::format("INFO Güncelleme öncesi yedek alındı: {}", c.name)});

    // A second migration of the same version on the same day keeps the first backup.
    write_file(target, "ilk");
    handler_->texts.clear();
    // A second call on the same day for the same version returns the existing path and leaves the
    // file and the log untouched.
    EXPECT_EQ(backup::pre_migrate_backup(db(), backups(), c.version, {.today = kToday}), target);
    EXPECT_EQ(read_file(target), "ilk");
    EXPECT_TRUE(logged().empty());
  }
}

TEST(BackupNames, SafeVersion) {
  struct Case {
    const char* version;
    const char* safe;
  };
  // Runs of disallowed characters become one underscore, and leading and trailing underscores are
  // cut. So "sürüm\t2" becomes "s_r_m_2", " 1.0 / ş " becomes "_1.0_" and then "1.0", and "___"
  // ends empty and becomes "bilinmeyen".
  const Case cases[] = {
      {"1.4.0", "1.4.0"},      {"1.4.0 beta 2", "1.4.0_beta_2"},
      {"   ", "bilinmeyen"},   {"", "bilinmeyen"},
      {"__1.0__", "1.0"},      {" 1.0 / ş ", "1.0"},
      {"sürüm\t2", "s_r_m_2"}, {"a//b", "a_b"},
      {"___", "bilinmeyen"},   {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"v_1", "v_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(backup::detail::safe_version(c.version), c.safe);
  }
}

TEST(BackupNames, DateRule) {
  using std::chrono::year, std::chrono::day;
  struct Case {
    const char* name;
    std::optional<year_month_day> date;
  };
  // The date must be a real calendar date in YYYY-MM-DD form. 2024-02-29 is valid and 2023-02-29
  // is not, year 0000 is rejected, and a one-digit month does not match.
  const Case cases[] = {
      {"gunluk-2025-03-01.tsbak", year_month_day{year(2025), std::chrono::March, day(1)}},
      {"gunluk-2024-02-29.tsbak", year_month_day{year(2024), std::chrono::February, day(29)}},
      {"gunluk-2023-02-29.tsbak", std::nullopt},
      {"gunluk-2025-02-30.tsbak", std::nullopt},
      {"gunluk-2025-13-01.tsbak", std::nullopt},
      {"gunluk-2025-00-10.tsbak", std::nullopt},
      {"gunluk-0000-01-01.tsbak", std::nullopt},
      {"gunluk-yarin.tsbak", std::nullopt},
      {"gunluk-2025-3-01.tsbak", std::nullopt},
      // The first occurrence decides, also inside the version part and also when it is invalid.
      {"pre-migrate-2024-12-31-2025-03-15.tsbak", year_month_day{year(2024), std::chrono::December, day(31)}},
      {"pre-migrate-1.0-2025-13-01-2025-03-15.tsbak", std::nullopt},
      {"pre-migrate-12025-03-01-x.tsbak", year_month_day{year(2025), std::chrono::March, day(1)}},
      // Only the last extension is cut off.
      {"gunluk-x.2025-03-01", std::nullopt},
      {"gunluk-2025-03-01.tsbak.tmp", year_month_day{year(2025), std::chrono::March, day(1)}},
  };
  // Each name's date is compared with the expected value, where nullopt means the name carries no
  // usable date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backup::detail::backup_date(c.name), c.date);
  }
}

// --- Database image and fingerprint ---

TEST_F(BackupTest, SnapshotHoldsCommittedPagesStillInTheWal) {
  make_database(db());
  Connection writer(db());
  // Autocheckpoint is off and the writer stays open, so the new row exists only in the -wal file.
  // The snapshot must still include it, giving kRows + 1.
  writer.query_text("PRAGMA wal_autocheckpoint=0");
  writer.execute("INSERT INTO ogrenci (ad) VALUES ('Son Kayıt')");
  ASSERT_GT(fs::file_size(fs::path(db().string() + "-wal")), 0u);

  const ImageCheck check = check_image(backup::database_snapshot(db()));
  EXPECT_EQ(check.integrity, "ok");
  EXPECT_EQ(check.rows, kRows + 1);
}

TEST_F(BackupTest, SnapshotWaitsWhileTheSourceIsLocked) {
  make_database(db(), false);
  auto writer = std::make_unique<Connection>(db());
  // An exclusive lock with an uncommitted insert. Any reader is blocked until the COMMIT inside
  // the injected sleep.
  writer->execute("BEGIN EXCLUSIVE");
  writer->execute("INSERT INTO ogrenci (ad) VALUES ('Kilitli')");

  std::vector<std::chrono::milliseconds> waits;
  // A busy_timeout of 0 makes SQLite report busy at once. The injected sleep records the delay and
  // commits on the first call, then drops the writer, so later calls would only record.
  const crypto::Bytes image = backup::database_snapshot(db(), {.busy_timeout = 0ms, .sleep = [&](auto delay) {
                                                                 waits.push_back(delay);
                                                                 if (writer) writer->execute("COMMIT");
                                                                 writer.reset();
                                                               }});
  // Exactly one wait of 250 ms. The image then holds the row committed during that wait.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{250ms});
  EXPECT_EQ(check_image(image).rows, kRows + 1);
}

TEST(BackupPaths, ANonAsciiFolderIsBackedUpLikeAnyOther) {
  TempDir temp;
  // A non-ASCII folder name, built from a u8 literal so the path is encoded the same way on every
  // platform.
  const fs::path folder = temp / fs::path(u8"Gülşen");
  make_database(folder / "data" / "db.sqlite3");
  const auto written = backup::daily_backup(folder / "data" / "db.sqlite3", folder / "yedekler", {.today = kToday});
  ASSERT_EQ(written, folder / "yedekler" / "gunluk-2025-03-15.tsbak");
  EXPECT_EQ(check_file(*written, folder / "acilan").rows, kRows);
}

// The image was once sized from the file sizes: a sparse file of 3 GiB with two pages in use failed
// every start with "out of memory", although its integrity check passed.
TEST_F(BackupTest, ASparseDatabaseFileGivesAnImageOfThePagesInUse) {
  fs::create_directories(data());
  {
    Connection db_file(db(), {.create = true});
    db_file.execute("CREATE TABLE ogrenci (id INTEGER PRIMARY KEY, ad TEXT)");
    db_file.execute("INSERT INTO ogrenci (ad) VALUES ('Tek')");
  }
  // The file's size while it holds only the pages in use. The backup must end up exactly this
  // size.
  const auto pages = fs::file_size(db());
  fs::resize_file(db(), std::uintmax_t{3} << 30);  // no blocks behind the new size

  // SQLite itself accepts the enlarged file, so the backup has to cope with it.
  EXPECT_NO_THROW(desktop::integrity::check_database_integrity(db()));
  ASSERT_EQ(daily(), daily_target());
  EXPECT_EQ(fs::file_size(daily_target()), pages);
  const ImageCheck check = check_file(daily_target(), dir_ / "acilan");
  EXPECT_EQ(check.integrity, "ok");
  EXPECT_EQ(check.rows, 1);
}

TEST_F(BackupTest, SnapshotGivesUpOnASourceLockedPastTheLimit) {
  make_database(db(), false);
  Connection writer(db());
  writer.execute("BEGIN EXCLUSIVE");
  writer.execute("INSERT INTO ogrenci (ad) VALUES ('Kilitli')");

  // Each case gives the busy limit and the total time the snapshot should sleep before it throws
  // SQLITE_BUSY. A limit of 100 ms is shorter than one wait, so the snapshot gives up without
  // sleeping.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;  // absent: the default
    std::chrono::milliseconds waited;
  } cases[] = {
      {"default: half a minute", std::nullopt, 30s},
      {"one second", 1s, 1s},
      {"a limit shorter than one wait", 100ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock that moves only while the snapshot sleeps, so the test takes no real time.
    std::chrono::steady_clock::time_point clock{};
    std::chrono::milliseconds waited{0};
    backup::SnapshotOptions options{.busy_timeout = 0ms,
                                    .sleep =
                                        [&](std::chrono::milliseconds delay) {
                                          waited += delay;
                                          clock += delay;
                                          // Stops a snapshot that never gives up. runtime_error is
                                          // not a DatabaseError, so it escapes the catch and fails
                                          // the test.
                                          if (waited > 1h) throw std::runtime_error("never gave up");
                                        },
                                    .now = [&] { return clock; }};
    // Only set when the case gives a limit, so the first case runs with the options' default.
    if (c.limit) options.busy_limit = *c.limit;
    try {
      backup::database_snapshot(db(), options);
      ADD_FAILURE() << "an image of a locked database";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.code_name(), "SQLITE_BUSY");
    }
    EXPECT_EQ(waited, c.waited);
  }
  // Releases the lock held across all cases, so the writer can close cleanly.
  writer.execute("COMMIT");
}

TEST_F(BackupTest, SnapshotErrorsPassToTheCaller) {
  // A missing database is an error passed to the caller, and the snapshot must not create the
  // file.
  EXPECT_THROW(backup::database_snapshot(db()), DatabaseError);
  EXPECT_FALSE(fs::exists(db()));
  fs::create_directories(data());
  write_file(db(), std::string(4096, 'x'));
  try {
    backup::database_snapshot(db());
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.code_name(), "SQLITE_NOTADB");
  }
}

// Absent or unreadable means nullopt, which callers treat as sealed. An empty string, from a
// database without the table or with an empty table, means no password.
TEST_F(BackupTest, FingerprintFailsClosed) {
  EXPECT_EQ(backup::database_key_fingerprint(db()), std::nullopt);
  EXPECT_FALSE(fs::exists(db()));

  make_database(db());
  EXPECT_EQ(backup::database_key_fingerprint(db()), "");
  Connection(db()).execute("CREATE TABLE okul_schoolconfig (id INTEGER PRIMARY KEY, app_password_hash TEXT)");
  EXPECT_EQ(backup::database_key_fingerprint(db()), "");
  // With rows 'pbkdf2$1' and '', the fingerprint is the hash and not the empty string.
  Connection(db()).execute("INSERT INTO okul_schoolconfig (app_password_hash) VALUES ('pbkdf2$1'), ('')");
  EXPECT_EQ(backup::database_key_fingerprint(db()), "pbkdf2$1");
  // The table exists but the column cannot be queried, so the result is undetermined rather than
  // "".
  Connection(db()).execute("ALTER TABLE okul_schoolconfig RENAME COLUMN app_password_hash TO baska");
  EXPECT_EQ(backup::database_key_fingerprint(db()), std::nullopt);

  write_file(db(), std::string(4096, 'x'));
  EXPECT_EQ(backup::database_key_fingerprint(db()), std::nullopt);
}

// --- Conversion of plain backups ---

class LegacyTest : public BackupTest {
 protected:
  // Each conversion test starts with an existing, empty backups directory.
  void SetUp() override {
    BackupTest::SetUp();
    fs::create_directories(backups());
  }
  // A sealed file that opens to `plain` and carries the current security file.
  void expect_sealed(const fs::path& path, const std::string& plain) {
    SCOPED_TRACE(path.filename().string());
    const crypto::Bytes container = bytes(read_file(path));
    ASSERT_TRUE(sealed(text(container)));
    EXPECT_EQ(text(crypto::embedded_recovery_metadata(container)), kSecurityState);
    EXPECT_EQ(text(crypto::decrypt_bytes(container, kDataKey)), plain);
  }
  void put(const std::string& name, const std::string& content) { write_file(backups() / name, content); }
};

TEST_F(LegacyTest, SealsPlainBackupsInOrder) {
  install_key();
  install_security_state();
  // A valid sealed file of the same stem as a legacy .sqlite3 file. The conversion still replaces
  // it with the converted legacy content.
  const std::string older_sealed =
      text(crypto::encrypt_bytes(bytes("eski"), crypto::load_public_key(data())));
  put("pre-parola-2025-01-01.sqlite3", "parola öncesi");
  put("pre-migrate-1.0-2025-01-02.sqlite3", "göç öncesi");
  put("gunluk-2025-01-04.sqlite3", "dördü");
  put("gunluk-2025-01-03.sqlite3", "üçü");
  put("gunluk-2025-01-03.tsbak", older_sealed);  // replaced by the converted legacy file
  put("gunluk-2025-01-05.tsbak", "düz günlük");
  put("pre-migrate-1.1-2025-01-06.tsbak", "düz göç");
  const std::string sealed_already =
      text(crypto::encrypt_bytes(bytes("şifreli"), crypto::load_public_key(data())));
  put("gunluk-2025-01-07.tsbak", sealed_already);
  put("notlar.txt", "el ile");
  put("gunluk-2025-01-08.tsbak.tmp", "geçici");
  put("pre-parola-2025-01-09.tsbak", "dokunulmaz");

  const auto sealed = backup::encrypt_legacy_backups(backups(), data(), {.platform = "linux"});
  // Legacy .sqlite3 files are converted first, in name order, and renamed to .tsbak. Plain .tsbak
  // files follow. Sealed files, other names, .tmp files and pre-parola .tsbak files are left
  // alone.
  EXPECT_EQ(names(sealed),
            (std::vector<std::string>{"gunluk-2025-01-03.tsbak", "gunluk-2025-01-04.tsbak",
                                      "pre-migrate-1.0-2025-01-02.tsbak", "pre-parola-2025-01-01.tsbak",
                                      "gunluk-2025-01-05.tsbak", "pre-migrate-1.1-2025-01-06.tsbak"}));
  expect_sealed(backups() / "gunluk-2025-01-03.tsbak", "üçü");
  expect_sealed(backups() / "gunluk-2025-01-04.tsbak", "dördü");
  expect_sealed(backups() / "pre-migrate-1.0-2025-01-02.tsbak", "göç öncesi");
  expect_sealed(backups() / "pre-parola-2025-01-01.tsbak", "parola öncesi");
  expect_sealed(backups() / "gunluk-2025-01-05.tsbak", "düz günlük");
  expect_sealed(backups() / "pre-migrate-1.1-2025-01-06.tsbak", "düz göç");
  EXPECT_EQ(read_file(backups() / "gunluk-2025-01-07.tsbak"), sealed_already);
  EXPECT_EQ(read_file(backups() / "notlar.txt"), "el ile");
  EXPECT_EQ(read_file(backups() / "gunluk-2025-01-08.tsbak.tmp"), "geçici");
  EXPECT_EQ(read_file(backups() / "pre-parola-2025-01-09.tsbak"), "dokunulmaz");
  EXPECT_EQ(names(backups()),
            (std::vector<std::string>{"gunluk-2025-01-03.tsbak", "gunluk-2025-01-04.tsbak",
                                      "gunluk-2025-01-05.tsbak", "gunluk-2025-01-07.tsbak",
                                      "gunluk-2025-01-08.tsbak.tmp", "notlar.txt",
                                      "pre-migrate-1.0-2025-01-02.tsbak", "pre-migrate-1.1-2025-01-06.tsbak",
                                      "pre-parola-2025-01-01.tsbak", "pre-parola-2025-01-09.tsbak"}));
  // One summary line carries the count of converted files.
  EXPECT_EQ(logged(), std::vector<std::string>{"INFO 6 düz yedek şifreli biçime dönüştürüldü."});

  handler_->texts.clear();
  // A second run finds nothing plain left and logs nothing.
  EXPECT_TRUE(backup::encrypt_legacy_backups(backups(), data(), {.platform = "linux"}).empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(LegacyTest, ConvertsARealBackupIntoOneThatRestores) {
  make_database(db());
  // No key or security file exists yet, so the first backup is plain.
  ASSERT_EQ(daily(), daily_target());  // plain: no password yet
  install_key();
  install_security_state();
  // The default options still recognize the daily name and seal it in place.
  EXPECT_EQ(backup::encrypt_legacy_backups(backups(), data()), std::vector<fs::path>{daily_target()});
  const crypto::Bytes container = bytes(read_file(daily_target()));
  EXPECT_EQ(check_image(crypto::decrypt_bytes(container, kDataKey)).rows, kRows);
}

TEST_F(LegacyTest, NothingHappensUntilSealingIsPossible) {
  struct Case {
    const char* name;
    bool key;
    std::optional<std::string> security_state;
  };
  // Conversion needs a key file and a usable security file. The third case's security file exists
  // but cannot be used.
  const Case cases[] = {
      {"no key file", false, kSecurityState},
      {"no security file", true, std::nullopt},
      {"unusable security file", true, "{\"parola\": {\"salt\": \"\", \"sarmal\": \"x\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    if (c.key) install_key();
    if (c.security_state) install_security_state(*c.security_state);
    put("gunluk-2025-01-01.sqlite3", "düz");
    put("gunluk-2025-01-02.tsbak", "düz");
    // Nothing is returned, and both plain files keep their names and content.
    EXPECT_TRUE(backup::encrypt_legacy_backups(backups(), data()).empty());
    EXPECT_EQ(names(backups()),
              (std::vector<std::string>{"gunluk-2025-01-01.sqlite3", "gunluk-2025-01-02.tsbak"}));
    EXPECT_EQ(read_file(backups() / "gunluk-2025-01-02.tsbak"), "düz");
  }
  EXPECT_TRUE(logged().empty());
  fs::remove_all(backups());
  install_key();
  install_security_state();
  // A missing backups directory, with sealing possible, is no error.
  EXPECT_TRUE(backup::encrypt_legacy_backups(backups(), data()).empty());
}

TEST_F(LegacyTest, NameRulesFollowThePlatform) {
  install_key();
  install_security_state();
  put("GUNLUK-2025-01-01.SQLITE3", "büyük harf");
  put("Gunluk-2025-01-02.TSBAK", "büyük harfli düz");
  // Under "linux" the upper-case names match no backup pattern, so nothing is converted.
  EXPECT_TRUE(backup::encrypt_legacy_backups(backups(), data(), {.platform = "linux"}).empty());

  // Under "win32" names match regardless of case. The .SQLITE3 file becomes a lower-case .tsbak,
  // and the plain .TSBAK is sealed under its own name.
  const auto sealed = backup::encrypt_legacy_backups(backups(), data(), {.platform = "win32"});
  EXPECT_EQ(names(sealed), (std::vector<std::string>{"GUNLUK-2025-01-01.tsbak", "Gunluk-2025-01-02.TSBAK"}));
  expect_sealed(backups() / "GUNLUK-2025-01-01.tsbak", "büyük harf");
  expect_sealed(backups() / "Gunluk-2025-01-02.TSBAK", "büyük harfli düz");
  EXPECT_FALSE(fs::exists(backups() / "GUNLUK-2025-01-01.SQLITE3"));
}

// --- Rotation ---

class RotateTest : public BackupTest {
 protected:
  // Each rotation test starts with an existing, empty backups directory.
  void SetUp() override {
    BackupTest::SetUp();
    fs::create_directories(backups());
  }
  void put(std::initializer_list<const char*> names) {
    // Each file's content is its own name, which is enough for rotation, since it goes by names
    // only.
    for (const char* name : names) write_file(backups() / name, name);
  }
  std::vector<std::string> rotate(backup::RotateOptions options = {}) {
    // Fills in kToday and "linux" unless the case sets them, and returns the deleted names in the
    // order the unit reports them.
    if (!options.today) options.today = kToday;
    if (!options.platform) options.platform = "linux";
    return names(backup::rotate_backups(backups(), options));
  }
};

TEST_F(RotateTest, DailyBackupsOlderThanTheCutoffGo) {
  put({"gunluk-2025-02-28.tsbak", "gunluk-2025-03-01.tsbak", "gunluk-2025-03-20.tsbak",
       "gunluk-2025-01-10.tsbak", "gunluk-2025-02-30.tsbak", "gunluk-elle.tsbak",
       "gunluk-2025-01-01.tsbak.tmp", "gunluk-2025-01-01.sqlite3", "pre-parola-2025-01-01.tsbak",
       "notlar-2025-01-01.tsbak"});
  // From 2025-03-15, the default cutoff keeps 03-01 and deletes 02-28 and older, oldest first. A
  // future date, an impossible date, undated names, .tmp, .sqlite3, pre-parola and other prefixes
  // stay.
  EXPECT_EQ(rotate(), (std::vector<std::string>{"gunluk-2025-01-10.tsbak", "gunluk-2025-02-28.tsbak"}));
  EXPECT_EQ(names(backups()),
            (std::vector<std::string>{"gunluk-2025-01-01.sqlite3", "gunluk-2025-01-01.tsbak.tmp",
                                      "gunluk-2025-02-30.tsbak", "gunluk-2025-03-01.tsbak",
                                      "gunluk-2025-03-20.tsbak", "gunluk-elle.tsbak",
                                      "notlar-2025-01-01.tsbak", "pre-parola-2025-01-01.tsbak"}));
  EXPECT_EQ(logged(), std::vector<std::string>{"INFO Eskimiş 2 yedek silindi."});

  handler_->texts.clear();
  EXPECT_TRUE(rotate().empty());
  EXPECT_TRUE(logged().empty());
  // keep_days = 0 moves the cutoff to today itself: 03-01 goes, while the future 03-20 stays.
  EXPECT_EQ(rotate({.keep_days = 0}), (std::vector<std::string>{"gunluk-2025-03-01.tsbak"}));
}

TEST_F(RotateTest, KeepsTheNewestDatedPreMigrationBackups) {
  put({"pre-migrate-1.0-2025-01-01.tsbak", "pre-migrate-1.9-2025-01-02.tsbak",
       "pre-migrate-2.0-2025-01-02.tsbak", "pre-migrate-2.1-2025-01-03.tsbak",
       "pre-migrate-2.2-2025-01-04.tsbak", "pre-migrate-2.3-2025-01-05.tsbak",
       "pre-migrate-2.4-2025-01-06.tsbak",
       // dated by its version part: the oldest of all
       "pre-migrate-2024-12-31-2025-01-07.tsbak",
       // no valid date: neither counted nor deleted
       "pre-migrate-elle.tsbak", "pre-migrate-1.0-2025-13-01.tsbak", "gunluk-2025-03-10.tsbak"});
  // Dated pre-migration files are ranked newest first, and a tie on date keeps the greater name,
  // so 2.0 beats 1.9 on 01-02. The first five stay. The rest are deleted in rank order, ending
  // with the one whose version part holds 2024-12-31.
  EXPECT_EQ(rotate(),
            (std::vector<std::string>{"pre-migrate-1.9-2025-01-02.tsbak", "pre-migrate-1.0-2025-01-01.tsbak",
                                      "pre-migrate-2024-12-31-2025-01-07.tsbak"}));
  EXPECT_EQ(names(backups()),
            (std::vector<std::string>{"gunluk-2025-03-10.tsbak", "pre-migrate-1.0-2025-13-01.tsbak",
                                      "pre-migrate-2.0-2025-01-02.tsbak", "pre-migrate-2.1-2025-01-03.tsbak",
                                      "pre-migrate-2.2-2025-01-04.tsbak", "pre-migrate-2.3-2025-01-05.tsbak",
                                      "pre-migrate-2.4-2025-01-06.tsbak", "pre-migrate-elle.tsbak"}));
  // With nothing to keep, the remaining five dated files are deleted newest first.
  EXPECT_EQ(rotate({.keep_pre_migrate = 0}),
            (std::vector<std::string>{"pre-migrate-2.4-2025-01-06.tsbak", "pre-migrate-2.3-2025-01-05.tsbak",
                                      "pre-migrate-2.2-2025-01-04.tsbak", "pre-migrate-2.1-2025-01-03.tsbak",
                                      "pre-migrate-2.0-2025-01-02.tsbak"}));
  EXPECT_EQ(names(backups()),
            (std::vector<std::string>{"gunluk-2025-03-10.tsbak", "pre-migrate-1.0-2025-13-01.tsbak",
                                      "pre-migrate-elle.tsbak"}));
}

TEST_F(RotateTest, DeletedDailyBackupsComeFirst) {
  put({"pre-migrate-1.0-2025-01-01.tsbak", "pre-migrate-1.1-2025-01-02.tsbak", "gunluk-2025-01-01.tsbak"});
  // Expired daily backups are listed before pre-migration ones, and a single log line counts both.
  EXPECT_EQ(rotate({.keep_pre_migrate = 1}),
            (std::vector<std::string>{"gunluk-2025-01-01.tsbak", "pre-migrate-1.0-2025-01-01.tsbak"}));
  EXPECT_EQ(logged(), std::vector<std::string>{"INFO Eskimiş 2 yedek silindi."});
}

TEST_F(RotateTest, NameRulesFollowThePlatform) {
  struct Case {
    const char* platform;
    std::vector<std::string> deleted;
  };
  // Under "win32", case is ignored both for matching and for ranking, so B outranks a and is the
  // one kept. The upper-case daily file and the older upper-case pre-migration file are also
  // deleted.
  const Case cases[] = {
      // Code order puts "B" before "a", so "a" is the greater name and stays.
      {"linux", {"pre-migrate-B-2025-01-02.tsbak"}},
      {"win32",
       {"GUNLUK-2025-01-01.TSBAK", "pre-migrate-a-2025-01-02.tsbak", "PRE-MIGRATE-1.0-2025-01-01.TSBAK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    fs::remove_all(backups());
    fs::create_directories(backups());
    put({"GUNLUK-2025-01-01.TSBAK", "pre-migrate-a-2025-01-02.tsbak", "pre-migrate-B-2025-01-02.tsbak",
         "PRE-MIGRATE-1.0-2025-01-01.TSBAK"});
    EXPECT_EQ(rotate({.keep_pre_migrate = 1, .platform = c.platform}), c.deleted);
  }
}

TEST_F(RotateTest, MissingDirectoryIsNoError) {
  fs::remove_all(backups());
  // A missing backups directory gives empty results from rotation and conversion, and no log line.
  EXPECT_TRUE(rotate().empty());
  EXPECT_TRUE(backup::encrypt_legacy_backups(backups(), data()).empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
