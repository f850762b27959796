// FIFOs, links to /dev/zero, directories and oversized files under each name the data path reads:
// every step finishes, and each takes such a file for an unreadable one.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/errors.hpp"
#include "desktop/integrity.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/sqlite_db.hpp"
#include "desktop/version.hpp"
#include "support/test_support.hpp"

namespace backup = desktop::backup;
namespace crypto = desktop::backup_crypto;
namespace version = desktop::version;
using desktop::sqlite_db::Connection;
using desktop::sqlite_db::DatabaseError;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Far beyond any step here; only a read that blocks reaches it.
constexpr auto kDeadline = 60s;
constexpr std::chrono::year_month_day kToday{std::chrono::year(2025), std::chrono::March, std::chrono::day(15)};
const crypto::Bytes kDataKey(32, 0x42);
const std::string kSecurityState = "{\"parola\": {\"salt\": \"c2FsdA==\", \"sarmal\": \"c2FybWFs\"}}";

enum class Kind { Fifo, DeviceLink, Directory, Oversized };
constexpr Kind kNotRegular[] = {Kind::Fifo, Kind::DeviceLink, Kind::Directory};
constexpr Kind kAllKinds[] = {Kind::Fifo, Kind::DeviceLink, Kind::Directory, Kind::Oversized};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo: return "FIFO";
    case Kind::DeviceLink: return "link to /dev/zero";
    case Kind::Directory: return "directory";
    case Kind::Oversized: return "oversized file";
  }
  return "?";
}

std::string text_of(const crypto::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Valid content followed by blanks up to `size` bytes: still good JSON, only too long.
std::string padded(const std::string& content, std::size_t size) {
  return content + std::string(size - content.size(), ' ');
}

// Puts a `kind` entry at `path` in place of what is there; `oversized` is the content of an
// oversized file.
void plant(const fs::path& path, Kind kind, const std::string& oversized = {}) {
  fs::remove_all(path);
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::DeviceLink: fs::create_symlink("/dev/zero", path); break;
    case Kind::Directory: fs::create_directories(path / "icinde"); break;
    case Kind::Oversized: write_file(path, oversized); break;
  }
}

// Runs `step` on a thread of its own. Should it block past the deadline, the test fails and the
// `planted` entries are opened for writing until the step returns, so that a reader stuck on a FIFO
// gets its end of file.
void finishes(const std::function<void()>& step, const std::vector<fs::path>& planted) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(kDeadline) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked";
    while (done.wait_for(100ms) == std::future_status::timeout) {
      for (const fs::path& path : planted) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  done.get();
}

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.filename().string());
  return names;
}

// A data directory with a password set: a WAL database holding a password hash, the key file, a
// usable security file and one plain backup of the earlier naming waiting to be sealed. As it
// stands, the conversion seals the old backup and the daily backup is taken sealed.
struct DataDir {
  TempDir temp;
  fs::path data = temp / "data";
  fs::path backups = temp / "backups";
  fs::path db = data / "db.sqlite3";
  fs::path legacy = backups / "gunluk-2025-01-01.sqlite3";

  DataDir() {
    fs::create_directories(data);
    {
      Connection connection(db, {.create = true});
      connection.query_text("PRAGMA journal_mode=WAL");
      connection.execute("CREATE TABLE okul_schoolconfig (id INTEGER PRIMARY KEY, app_password_hash TEXT)");
      connection.execute("INSERT INTO okul_schoolconfig (app_password_hash) VALUES ('pbkdf2$x')");
    }
    crypto::ensure_public_config(data, kDataKey);
    write_file(data / crypto::SECURITY_STATE_FILE_NAME, kSecurityState);
    write_file(legacy, "düz eski yedek");
    desktop::logging_setup::configure_logging(temp / "logs");
  }

  std::string log() const { return read_file(temp / "logs" / "uygulama.log"); }
  std::optional<fs::path> daily() const { return backup::daily_backup(db, backups, {.today = kToday}); }
};

}  // namespace

TEST(OddFiles, KeyFileStopsOnlySealing) {
  for (const Kind kind : kAllKinds) {
    SCOPED_TRACE(kind_name(kind));
    DataDir dir;
    const fs::path key_file = crypto::config_path(dir.data);
    const std::string good = read_file(key_file);
    plant(key_file, kind, padded(good, crypto::MAX_KEY_FILE_BYTES + 1));
    finishes(
        [&] {
          try {
            crypto::load_public_key(dir.data);
            ADD_FAILURE() << "loaded";
          } catch (const crypto::BackupCryptoError& error) {
            EXPECT_STREQ(error.what(), crypto::KEY_FILE_MISSING_MESSAGE);
          }
          EXPECT_TRUE(backup::encrypt_legacy_backups(dir.backups, dir.data).empty());
          EXPECT_EQ(dir.daily(), std::nullopt);
        },
        {key_file});
    EXPECT_EQ(read_file(dir.legacy), "düz eski yedek");
    // Only a regular file can be a damaged key file; anything else is no key file at all.
    const char* warning = kind == Kind::Oversized ? backup::KEY_FILE_DAMAGED_WARNING : backup::NO_KEY_FILE_WARNING;
    EXPECT_NE(dir.log().find(warning), std::string::npos) << dir.log();
  }
}

TEST(OddFiles, SecurityFileIsNoUsableRecoveryHeader) {
  for (const Kind kind : kAllKinds) {
    SCOPED_TRACE(kind_name(kind));
    DataDir dir;
    const fs::path state = dir.data / crypto::SECURITY_STATE_FILE_NAME;
    // Larger than a recovery header may be, though its content is usable.
    plant(state, kind, padded(kSecurityState, crypto::MAX_RECOVERY_HEADER_BYTES + 1));
    finishes(
        [&] {
          EXPECT_EQ(crypto::usable_recovery_header(dir.data), std::nullopt);
          EXPECT_TRUE(backup::encrypt_legacy_backups(dir.backups, dir.data).empty());
          EXPECT_EQ(dir.daily(), std::nullopt);
          if (kind == Kind::Oversized) {
            EXPECT_THROW(crypto::recovery_metadata(dir.data), fs::filesystem_error);
          } else {
            EXPECT_TRUE(crypto::recovery_metadata(dir.data).empty()) << "not a candidate";
          }
        },
        {state});
    EXPECT_EQ(read_file(dir.legacy), "düz eski yedek");
    EXPECT_NE(dir.log().find(backup::NO_SECURITY_STATE_WARNING), std::string::npos) << dir.log();
  }
}

TEST(OddFiles, SecurityArchivesThatAreNotRegularFilesAreNoCandidates) {
  for (const Kind kind : kNotRegular) {
    SCOPED_TRACE(kind_name(kind));
    TempDir temp;
    write_file(temp / "guvenlik-arsiv-1.json", kSecurityState);
    const fs::path archive = temp / "guvenlik-arsiv-2.json";
    plant(archive, kind);
    finishes([&] { EXPECT_EQ(text_of(crypto::recovery_metadata(temp.path())), kSecurityState); }, {archive});
  }
}

TEST(OddFiles, VersionStampNeverBlocksTheStart) {
  const std::string newer = "{\n  \"app_version\": \"99.0.0\",\n  \"written_at\": \"\"\n}";
  for (const Kind kind : kAllKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempDir temp;
    const fs::path stamp = temp / "surum.json";
    plant(stamp, kind, padded(newer, version::MAX_STAMP_BYTES + 1));
    finishes(
        [&] {
          EXPECT_EQ(version::read_version_stamp(stamp), std::nullopt);
          EXPECT_NO_THROW(version::ensure_stamp_compatible(stamp, "1.0.0"));
        },
        {stamp});
  }
}

TEST(OddFiles, VersionFileGivesTheFallbackWithAWarning) {
  for (const Kind kind : kAllKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempDir temp;
    desktop::logging_setup::configure_logging(temp / "logs");
    const fs::path file = temp / "kaynaklar" / version::VERSION_FILE_NAME;
    plant(file, kind, padded("1.2.3", version::MAX_VERSION_FILE_BYTES + 1));
    finishes(
        [&] {
          EXPECT_EQ(version::get_app_version({.environ = desktop::environment::Environ{},
                                              .resource_root = file.parent_path()}),
                    "0.0.0");
        },
        {file});
    EXPECT_NE(read_file(temp / "logs" / "uygulama.log").find("Sürüm dosyası okunamadı; 0.0.0 varsayılıyor."),
              std::string::npos);
  }
}

TEST(OddFiles, DatabaseOrItsJournalCannotBeOpened) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    for (const Kind kind : kNotRegular) {
      SCOPED_TRACE(fmt::format("db.sqlite3{} as a {}", suffix, kind_name(kind)));
      DataDir dir;
      fs::path planted = dir.db;
      planted += suffix;
      plant(planted, kind);
      const fs::file_type planted_type = fs::symlink_status(planted).type();
      finishes(
          [&] {
            try {
              desktop::integrity::check_database_integrity(dir.db, {.backup_dir = dir.backups});
              ADD_FAILURE() << "passed";
            } catch (const desktop::errors::DatabaseCorruptError&) {
            }
            try {
              dir.daily();
              ADD_FAILURE() << "backed up";
            } catch (const DatabaseError& error) {
              EXPECT_EQ(error.code_name(), "SQLITE_CANTOPEN");
            }
          },
          {planted});
      EXPECT_NE(dir.log().find("Bütünlük denetimi açılamadı: SQLITE_CANTOPEN"), std::string::npos) << dir.log();
      EXPECT_EQ(fs::symlink_status(planted).type(), planted_type) << "left as it was";
    }
  }
}

// Such an entry once stopped the conversion before the daily backup, or the rotation half way, on
// every later start. A link to a regular file counts as that file: it is read through, sealed in
// place, and rotation removes the link, never what it points to.
TEST(OddFiles, EntriesNamedLikeBackupsAreSkipped) {
  DataDir dir;
  const std::string plain = "düz yedek";
  const std::string sealed = text_of(crypto::encrypt_bytes(
      crypto::Bytes(plain.begin(), plain.end()), crypto::load_public_key(dir.data)));
  write_file(dir.temp / "baska" / "duz.tsbak", plain);
  write_file(dir.temp / "baska" / "muhurlu.tsbak", sealed);
  write_file(dir.backups / "gunluk-2020-01-09.tsbak", plain);
  write_file(dir.backups / "pre-migrate-0.9-2020-01-10.tsbak", plain);
  fs::create_symlink(dir.temp / "baska" / "duz.tsbak", dir.backups / "gunluk-2020-01-11.tsbak");
  fs::create_symlink(dir.temp / "baska" / "muhurlu.tsbak", dir.backups / "gunluk-2020-01-12.tsbak");

  const struct {
    const char* name;
    std::optional<Kind> kind;  // absent: a dangling link
  } odd[] = {
      {"gunluk-2020-01-01.tsbak", Kind::Directory},
      {"gunluk-2020-01-02.tsbak", Kind::Fifo},
      {"gunluk-2020-01-03.tsbak", Kind::DeviceLink},
      {"gunluk-2020-01-04.tsbak", std::nullopt},
      {"gunluk-x.sqlite3", Kind::Directory},
      {"pre-migrate-1.0-2020-01-05.sqlite3", Kind::Fifo},
      {"pre-parola-2020-01-06.sqlite3", std::nullopt},
      {"pre-migrate-1.0-2020-01-07.tsbak", Kind::Directory},
      {"pre-migrate-1.0-2020-01-08.tsbak", Kind::Fifo},
  };
  for (const auto& entry : odd) {
    if (entry.kind) {
      plant(dir.backups / entry.name, *entry.kind);
    } else {
      fs::create_symlink(dir.temp / "yok", dir.backups / entry.name);
    }
  }

  // The start's order: conversion, today's backup, rotation beside it.
  std::vector<fs::path> planted;
  for (const auto& entry : odd) planted.push_back(dir.backups / entry.name);
  finishes(
      [&] {
        EXPECT_EQ(names_of(backup::encrypt_legacy_backups(dir.backups, dir.data)),
                  (std::vector<std::string>{"gunluk-2025-01-01.tsbak", "gunluk-2020-01-09.tsbak",
                                            "gunluk-2020-01-11.tsbak", "pre-migrate-0.9-2020-01-10.tsbak"}));
        EXPECT_EQ(dir.daily(), dir.backups / "gunluk-2025-03-15.tsbak");
        EXPECT_EQ(names_of(backup::rotate_backups(dir.backups, {.keep_pre_migrate = 0, .today = kToday})),
                  (std::vector<std::string>{"gunluk-2020-01-09.tsbak", "gunluk-2020-01-11.tsbak",
                                            "gunluk-2020-01-12.tsbak", "gunluk-2025-01-01.tsbak",
                                            "pre-migrate-0.9-2020-01-10.tsbak"}));
      },
      planted);

  for (const auto& entry : odd) {
    SCOPED_TRACE(entry.name);
    const fs::file_type type = fs::symlink_status(dir.backups / entry.name).type();
    EXPECT_EQ(type, entry.kind == Kind::Directory ? fs::file_type::directory
                    : entry.kind == Kind::Fifo    ? fs::file_type::fifo
                                                  : fs::file_type::symlink);
  }
  EXPECT_EQ(read_file(dir.temp / "baska" / "duz.tsbak"), plain) << "sealed in place of the link, not through it";
  EXPECT_EQ(read_file(dir.temp / "baska" / "muhurlu.tsbak"), sealed) << "rotation removes the link only";
  EXPECT_NE(read_file(dir.backups / "gunluk-2025-03-15.tsbak").find("TSBAK"), std::string::npos);
}
