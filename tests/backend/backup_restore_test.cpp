/*
 * Tests restoring a database from a daily backup, both plain SQLite images and sealed containers
 * that begin with "TSBAK". The fixture builds a temporary data directory with the migrations
 * applied and a pupils table. Its helpers set the pupils, seal the directory for a data key, take
 * a daily backup and call restore_database with the test migration sources. The tests check that a
 * restore replaces the database and moves the previous one, with its WAL, aside under a
 * "db-onceki-" name. They check that a sealed backup also writes back its security state, and that
 * each refused case throws a specific message and leaves the whole temporary tree unchanged.
 */
#include "backend/src/backup_restore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "backend/fixture.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "support/test_support.hpp"

namespace {

namespace crypto = desktop::backup_crypto;
namespace restore = backend::backup_restore;
namespace fs = std::filesystem;
using backend::secret::Key;
using backend_test::bytes_of;
using backend_test::tree;
using desktop::sqlite_db::Connection;
using std::chrono::year_month_day;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// kDay2 is only used for the backup taken after a restore, so that backup falls on a different day
// from the kDay1 backup.
constexpr year_month_day kDay1{std::chrono::year(2025), std::chrono::March, std::chrono::day(1)};
constexpr year_month_day kDay2{std::chrono::year(2025), std::chrono::March, std::chrono::day(2)};
constexpr const char* kPassword = "Kırmızı elma 42";
// The sealed-backup test also passes this key grouped by spaces and in lower case, and that form
// must be accepted too.
constexpr const char* kRecoveryKey = "23456789ABCDEFGHJKLMNPQRSTUV";
constexpr const char* kOtherPassword = "Mavi deniz 2025";
// Secrets for the state set after the backup was taken; they must not open that backup.
constexpr const char* kOtherRecoveryKey = "ZYXWVUTSRQPNMLKJHGFEDCBA9876";

// A data directory as the program leaves it: the school's database with its migrations and pupils.
class Restore : public ::testing::Test {
 protected:
  // A test also calls SetUp by hand after pointing data, backups and db at a fresh directory, so
  // it depends only on those members.
  void SetUp() override {
    fs::create_directories(data);
    webapp::migrations::apply(db, backend_test::migration_sources());
    Connection connection(db);
    connection.execute("CREATE TABLE ogrenci (ad TEXT)");
  }

  // The name is formatted straight into the SQL text, so it must not contain a single quote.
  void set_pupils(const std::string& name) {
    Connection connection(db);
    connection.execute("DELETE FROM ogrenci");
    connection.execute(fmt::format("INSERT INTO ogrenci (ad) VALUES ('{}')", name));
  }

  // group_concat yields NULL on an empty table, and value_or turns the missing text into an empty
  // string.
  static std::string pupils_of(const fs::path& path) {
    Connection connection(path);
    return connection.query_text("SELECT group_concat(ad) FROM ogrenci").value_or("");
  }

  // The security state and the backup key for a data key, as set-up leaves them.
  void protect(const Key& data_key, const char* password, const char* recovery_key) {
    // Calling protect again replaces both the state and the public config, because of replace =
    // true, so later backups are sealed for the newest data key.
    backend::security_state::write(
        data, backend::security_state::create(data_key, password, recovery_key, backend_test::kFastKdf));
    crypto::ensure_public_config(data, data_key.bytes(), {.replace = true});
  }

  fs::path daily(year_month_day day) {
    // EXPECT rather than ASSERT, because the helper returns a value; on failure it returns an
    // empty path and the caller's own checks then fail.
    const auto taken = desktop::backup::daily_backup(db, backups, {.today = day});
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(fs::path());
  }

  restore::RestoreResult restore_from(const fs::path& backup, std::optional<std::string> password,
                                      std::optional<std::string> recovery_key) {
    // Passing the same migration sources that SetUp applied lets the restore's version and schema
    // checks compare the backup against this program's migrations.
    return restore::restore_database(backup, db, password, recovery_key,
                                     {.migration_sources = backend_test::migration_sources()});
  }

  // Members initialise in declaration order, so temp must stay above the paths built from it.
  TempDir temp;
  fs::path data = temp / "data";
  fs::path backups = temp / "backups";
  fs::path db = data / "db.sqlite3";
};

TEST_F(Restore, APlainBackupComesBackAndThePreviousDatabaseIsKeptWithItsWal) {
  set_pupils("Ayşe");
  const fs::path backup = daily(kDay1);
  // A directory without protect has no backup key, so its backup is a plain image rather than a
  // sealed container.
  ASSERT_FALSE(read_file(backup).starts_with("TSBAK"));

  // The current database with committed pages still in its WAL, as a crash leaves it.
  {
    Connection connection(db);
    connection.query_text("PRAGMA wal_autocheckpoint = 0");
    connection.execute("DELETE FROM ogrenci");
    connection.execute("INSERT INTO ogrenci (ad) VALUES ('Mehmet')");
    // With the automatic checkpoint off and no checkpoint on close, the Mehmet row lives only in
    // the WAL. The later check that the moved database reads "Mehmet" therefore shows that the WAL
    // moved with it.
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ASSERT_GT(fs::file_size(data / "db.sqlite3-wal"), 0u);
  const std::string old_main = read_file(db);
  const std::string old_wal = read_file(data / "db.sqlite3-wal");

  const auto result = restore_from(backup, std::nullopt, std::nullopt);
  // A plain backup carries no security state, so none is written.
  EXPECT_FALSE(result.state_written);
  ASSERT_TRUE(result.old_db_path.has_value());
  EXPECT_TRUE(result.old_db_path->filename().string().starts_with("db-onceki-"));
  EXPECT_EQ(result.old_db_path->extension(), ".sqlite3");
  EXPECT_EQ(read_file(*result.old_db_path), old_main);
  EXPECT_EQ(read_file(result.old_db_path->string() + "-wal"), old_wal);
  // No WAL, shared-memory or temporary file may be left beside the restored database.
  EXPECT_FALSE(fs::exists(data / "db.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(data / "db.sqlite3-shm"));
  EXPECT_FALSE(fs::exists(data / "db.sqlite3.tmp"));

  // The restored file is byte for byte the backup image.
  EXPECT_EQ(read_file(db), read_file(backup));
  EXPECT_EQ(pupils_of(db), "Ayşe");
  EXPECT_EQ(pupils_of(*result.old_db_path), "Mehmet");
}

TEST_F(Restore, ASealedBackupOpensWithEitherSecretAndTheNextBackupWithTheSameOne) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::string> recovery_key;
  };
  // The third case shows that a wrong password does not stop the restore when the recovery key
  // given beside it is right.
  const Case cases[] = {
      {"password", kPassword, std::nullopt},
      {"recovery key as typed", std::nullopt, "2345 6789 abcd efgh jklm npqr stuv"},
      {"a wrong password beside the right key", "yanlış", kRecoveryKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    // Each case gets its own directory, which lives until the end of the iteration, so states and
    // archives from one case cannot satisfy another.
    data = run / "data";
    backups = run / "backups";
    db = data / "db.sqlite3";
    SetUp();

    const Key backed_up_key = Key::random();
    protect(backed_up_key, kPassword, kRecoveryKey);
    const std::string backed_up_state = read_file(data / "guvenlik.json");
    set_pupils("Ayşe");
    const fs::path backup = daily(kDay1);
    ASSERT_TRUE(read_file(backup).starts_with("TSBAK"));

    // Since then a new password was set on a new data key, and the data changed.
    const Key current_key = Key::random();
    protect(current_key, kOtherPassword, kOtherRecoveryKey);
    const std::string current_state = read_file(data / "guvenlik.json");
    set_pupils("Mehmet");

    const auto result = restore_from(backup, c.password, c.recovery_key);
    // The restore writes back the state carried by the backup, replacing the one made for
    // current_key.
    EXPECT_TRUE(result.state_written);
    EXPECT_EQ(pupils_of(db), "Ayşe");
    EXPECT_EQ(pupils_of(*result.old_db_path), "Mehmet");
    EXPECT_EQ(read_file(data / "guvenlik.json"), backed_up_state);
    // Both earlier states are kept as archives, the one replaced now among them.
    bool archived = false;
    for (const auto& entry : fs::directory_iterator(data)) {
      if (entry.path().filename().string().starts_with("guvenlik-arsiv-")) {
        // It is enough that any one archive equals the state that was current before the restore.
        archived = archived || read_file(entry.path()) == current_state;
      }
    }
    EXPECT_TRUE(archived);
    // The public config again matches the backed-up key, so the next daily backup is sealed for
    // it.
    EXPECT_EQ(crypto::load_public_key(data).raw(), crypto::public_key_bytes(backed_up_key.bytes()));

    // The program's next daily backup opens with the restored secret.
    const fs::path next = daily(kDay2);
    ASSERT_TRUE(read_file(next).starts_with("TSBAK"));
    TempDir elsewhere;
    // The restore target is a fresh directory with no database, so there is nothing to move aside.
    const auto reopened = restore::restore_database(next, elsewhere / "db.sqlite3", kPassword, std::nullopt,
                                                    {.migration_sources = backend_test::migration_sources()});
    EXPECT_TRUE(reopened.state_written);
    EXPECT_FALSE(reopened.old_db_path.has_value());
    EXPECT_EQ(pupils_of(elsewhere / "db.sqlite3"), "Ayşe");
  }
}

TEST_F(Restore, EveryRefusalLeavesEveryFileAsItWas) {
  const Key data_key = Key::random();
  protect(data_key, kPassword, kRecoveryKey);
  set_pupils("Ayşe");
  const std::string sealed = read_file(daily(kDay1));
  // header_end is the offset the truncation and header-replacement cases treat as the end of the
  // header: 54 plus the size of the embedded recovery metadata.
  const std::size_t header_end = 54 + crypto::embedded_recovery_metadata(bytes_of(sealed)).size();

  // A plain image of the database, and one the checks must refuse for each reason.
  const std::string image = [&] {
    const auto bytes = desktop::backup::database_snapshot(db);
    return std::string(bytes.begin(), bytes.end());
  }();
  // Works on a scratch copy of the image and removes it afterwards, so the live database and the
  // temporary tree are not changed.
  const auto changed_copy = [&](const std::function<void(Connection&)>& change) {
    const fs::path copy = temp / "kopya.sqlite3";
    write_file(copy, image);
    {
      Connection connection(copy);
      change(connection);
    }
    const auto bytes = desktop::backup::database_snapshot(copy);
    fs::remove(copy);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string newer = changed_copy([](Connection& c) {
    // A migration row absent from the test sources makes the image look as if a newer program
    // wrote it.
    c.execute("INSERT INTO webapp_migrations VALUES ('okul', '0999_gelecek', '2030-01-01T00:00:00Z')");
  });
  // Dropping a table the migrations create makes the image fail the check for this program's
  // schema.
  const std::string foreign = changed_copy([](Connection& c) { c.execute("DROP TABLE okul_schoolconfig"); });
  // The pupils' table is the last page; garbage over its b-tree page header fails the integrity check.
  std::string damaged = image;
  const std::size_t page = 4096;
  // Overwrites the first 16 bytes of the last 4096-byte page.
  for (std::size_t i = damaged.size() - page; i < damaged.size() - page + 16; ++i) damaged[i] = '\xff';
  // Sealed for the right key, under a recovery header whose salts Argon2 refuses.
  const std::string short_salts = [&] {
    auto header = nlohmann::json::parse(read_file(data / "guvenlik.json"));
    // Both salts get the same replacement; the container is still sealed for the right key, so
    // only the use of the header can fail.
    header["parola"]["salt"] = header["kurtarma"]["salt"] = "c2FsdA==";
    const auto container = crypto::encrypt_bytes(
        bytes_of(image), crypto::PublicKey(crypto::public_key_bytes(data_key.bytes())), bytes_of(header.dump()));
    return std::string(container.begin(), container.end());
  }();

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> password;
    std::optional<std::string> recovery_key;
    std::string message;
  };
  // Empty strings count as no secret. Cutting at header_end gives a header-damaged message,
  // whereas cutting in the sealed data gives the wrong-key-or-damaged one. The replaced header
  // keeps its length but is all spaces.
  const Case cases[] = {
      {"wrong password", sealed, "yanlış parola", std::nullopt, restore::SECRET_WRONG_MESSAGE},
      {"wrong recovery key", sealed, std::nullopt, kOtherRecoveryKey, restore::SECRET_WRONG_MESSAGE},
      {"malformed recovery key", sealed, std::nullopt, "0000", restore::RECOVERY_KEY_MALFORMED_MESSAGE},
      {"no secret", sealed, std::nullopt, std::nullopt, restore::SECRET_MISSING_MESSAGE},
      {"empty secrets count as none", sealed, "", "", restore::SECRET_MISSING_MESSAGE},
      {"truncated in the sealed data", sealed.substr(0, sealed.size() / 2), kPassword, std::nullopt,
       crypto::WRONG_KEY_OR_DAMAGED_MESSAGE},
      {"truncated at the end of the header", sealed.substr(0, header_end), kPassword, std::nullopt,
       crypto::HEADER_DAMAGED_MESSAGE},
      {"the tag's last byte changed", sealed.substr(0, sealed.size() - 1) + static_cast<char>(sealed.back() ^ 1),
       kPassword, std::nullopt, crypto::WRONG_KEY_OR_DAMAGED_MESSAGE},
      {"one byte of the data changed",
       sealed.substr(0, sealed.size() - 40) + "x" + sealed.substr(sealed.size() - 39), kPassword,
       std::nullopt, crypto::WRONG_KEY_OR_DAMAGED_MESSAGE},
      {"recovery header replaced",
       sealed.substr(0, 54) + std::string(header_end - 54, ' ') + sealed.substr(header_end), kPassword,
       std::nullopt, restore::HEADER_UNUSABLE_MESSAGE},
      {"salts Argon2 refuses in the recovery header", short_salts, kPassword, std::nullopt,
       restore::HEADER_UNUSABLE_MESSAGE},
      {"a text file", "Bu bir yedek değil.\n", std::nullopt, std::nullopt, restore::NOT_A_DATABASE_MESSAGE},
      {"an empty file", "", std::nullopt, std::nullopt, restore::NOT_A_DATABASE_MESSAGE},
      {"a damaged image", damaged, std::nullopt, std::nullopt, restore::DAMAGED_MESSAGE},
      {"another program's database", foreign, std::nullopt, std::nullopt, restore::FOREIGN_MESSAGE},
      {"a newer version's database", newer, std::nullopt, std::nullopt, restore::NEWER_MESSAGE},
  };
  const fs::path candidate = temp / "aday.tsbak";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(candidate, c.content);
    // Taken after the candidate is written, so only changes made by the restore itself show up.
    const auto before = tree(temp.path());
    // Each case must throw one of the two error types with its exact message; any other exception
    // escapes and fails the test.
    try {
      restore_from(candidate, c.password, c.recovery_key);
      ADD_FAILURE() << "restored";
    } catch (const restore::BackupRestoreError& error) {
      EXPECT_EQ(error.what(), c.message);
    } catch (const crypto::BackupCryptoError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(tree(temp.path()), before);
  }
  // After all refusals the live database still holds the pupils from before.
  EXPECT_EQ(pupils_of(db), "Ayşe");
}

TEST_F(Restore, ALargeSealedBackupComesBackByteForByteAndADamagedEndLeavesNothing) {
  const Key data_key = Key::random();
  protect(data_key, kPassword, kRecoveryKey);
  set_pupils("Ayşe");
  {
    // Photos of a few MiB, so that the image passes through many pieces.
    Connection connection(db);
    connection.execute("CREATE TABLE fotograf (veri BLOB)");
    // Five 700000-byte blobs give about 3.5 MB, above the 3 << 20 (3145728) bytes asserted below.
    connection.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
        "INSERT INTO fotograf SELECT randomblob(700000) FROM n");
  }
  const fs::path backup = daily(kDay1);
  const std::string sealed = read_file(backup);
  // Decrypting with the data key itself yields the exact image the backup holds, for the
  // comparison after the restore.
  const auto image = crypto::decrypt_bytes(bytes_of(sealed), data_key.bytes());
  ASSERT_GT(image.size(), std::size_t{3} << 20);

  // The last byte of the tag changed: the whole image has been decrypted before that is known.
  const fs::path damaged = temp / "bozuk.tsbak";
  // XOR with 1 flips one bit of the tag's last byte.
  write_file(damaged, sealed.substr(0, sealed.size() - 1) + static_cast<char>(sealed.back() ^ 1));
  // Changing the pupils after the backup makes any partial restore from the damaged file visible.
  set_pupils("Mehmet");
  const auto before = tree(temp.path());
  try {
    restore_from(damaged, kPassword, std::nullopt);
    ADD_FAILURE() << "restored";
  } catch (const crypto::BackupCryptoError& error) {
    EXPECT_STREQ(error.what(), crypto::WRONG_KEY_OR_DAMAGED_MESSAGE);
  }
  EXPECT_EQ(tree(temp.path()), before);

  // The intact backup still restores after the refused attempt.
  restore_from(backup, kPassword, std::nullopt);
  // The bytes the backup holds, its WAL marker included, not the copy marked for the check.
  EXPECT_EQ(read_file(db), std::string(image.begin(), image.end()));
  // No temporary file from the restore is left beside the database.
  EXPECT_FALSE(fs::exists(data / "db.sqlite3.tmp"));
  EXPECT_EQ(pupils_of(db), "Ayşe");
}

TEST_F(Restore, AMissingBackupIsAClearError) {
  // A missing file is reported as a restore error, not as a crypto error.
  EXPECT_THROW(restore_from(temp / "yok.tsbak", std::nullopt, std::nullopt), restore::BackupRestoreError);
}

TEST_F(Restore, WithoutAPreviousDatabaseStraySideFilesGoToo) {
  set_pupils("Ayşe");
  const fs::path backup = daily(kDay1);
  // With no main database left, the stray WAL and journal must still be removed, and no previous
  // database is reported.
  fs::remove(db);
  write_file(data / "db.sqlite3-wal", "eski");
  write_file(data / "db.sqlite3-journal", "eski");
  const auto result = restore_from(backup, std::nullopt, std::nullopt);
  EXPECT_FALSE(result.old_db_path.has_value());
  EXPECT_FALSE(fs::exists(data / "db.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(data / "db.sqlite3-journal"));
  EXPECT_EQ(pupils_of(db), "Ayşe");
}

TEST_F(Restore, ARestoreInTheSameSecondKeepsBothPreviousDatabases) {
  set_pupils("Ayşe");
  const fs::path backup = daily(kDay1);
  // A fixed clock passed through the now option makes both restores see the same instant, so the
  // two moved databases must still get different names.
  const auto at = std::chrono::sys_days{std::chrono::March / 15 / 2025};
  const restore::RestoreOptions options{.migration_sources = backend_test::migration_sources(),
                                        .now = [at] { return at; }};
  const auto first = restore::restore_database(backup, db, std::nullopt, std::nullopt, options);
  const auto second = restore::restore_database(backup, db, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(first.old_db_path && second.old_db_path);
  EXPECT_NE(*first.old_db_path, *second.old_db_path);
  // The second restore must not overwrite the database moved aside by the first.
  EXPECT_TRUE(fs::exists(*first.old_db_path));
}

}  // namespace
