// Every write, flush and rename of the data path failing in turn, the way SQLite's own I/O-error tests
// go: one clean run counts the calls, then call 1, 2, ... N fails. Each failure must reach the caller
// as an error, leave what was there before as it was and leave no temporary file behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "backend/fixture.hpp"
#include "backend/src/backup_restore.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "support/test_support.hpp"

namespace {

namespace atomic = desktop::atomic_file;
namespace crypto = desktop::backup_crypto;
namespace fs = std::filesystem;
using backend::secret::Key;
using desktop::sqlite_db::Connection;
using Files = std::map<std::string, std::string>;
using test_support::TempDir;

constexpr std::chrono::year_month_day kYesterday{std::chrono::year(2025), std::chrono::March,
                                                 std::chrono::day(1)};
constexpr std::chrono::year_month_day kToday{std::chrono::year(2025), std::chrono::March,
                                             std::chrono::day(2)};
constexpr const char* kPassword = "Kırmızı elma 42";
constexpr const char* kRecoveryKey = "23456789ABCDEFGHJKLMNPQRSTUV";

const char* message_of(atomic::Operation operation) {
  switch (operation) {
    case atomic::Operation::create:
      return atomic::CREATE_FAILED_MESSAGE;
    case atomic::Operation::write:
      return atomic::WRITE_FAILED_MESSAGE;
    case atomic::Operation::sync:
      return atomic::SYNC_FAILED_MESSAGE;
    case atomic::Operation::rename:
      return atomic::RENAME_FAILED_MESSAGE;
    case atomic::Operation::sync_directory:
      return atomic::DIRECTORY_SYNC_FAILED_MESSAGE;
  }
  return "";
}

const char* name_of(atomic::Operation operation) {
  static const std::map<atomic::Operation, const char*> names = {
      {atomic::Operation::create, "create"},
      {atomic::Operation::write, "write"},
      {atomic::Operation::sync, "fsync"},
      {atomic::Operation::rename, "rename"},
      {atomic::Operation::sync_directory, "directory fsync"}};
  return names.at(operation);
}

// The calls of one run, and the one made to fail (counted from 1; 0 fails none).
struct Calls {
  int fail_at = 0;
  int count = 0;
  std::optional<atomic::Operation> failed;
  std::string failed_on;

  atomic::FaultHook hook() {
    return [this](atomic::Operation operation, const fs::path& path) -> std::error_code {
      if (++count != fail_at) return {};
      failed = operation;
      failed_on = path.filename().string();
      return std::make_error_code(std::errc::io_error);
    };
  }
};

// A data directory as the program leaves it: the school's database with its migrations and pupils
// (committed pages still in the WAL), protected by a password when `sealed`, and yesterday's backup.
void make_data_dir(const fs::path& root, bool sealed) {
  const fs::path data = root / "data";
  const fs::path db = data / "db.sqlite3";
  fs::create_directories(data);
  fs::create_directories(root / "backups");
  webapp::migrations::apply(db, backend_test::migration_sources());
  {
    Connection connection(db);
    connection.execute("CREATE TABLE ogrenci (ad TEXT)");
    connection.execute("INSERT INTO ogrenci (ad) VALUES ('Ayşe')");
  }
  if (sealed) {
    const Key data_key = Key::random();
    backend::security_state::write(
        data, backend::security_state::create(data_key, kPassword, kRecoveryKey, backend_test::kFastKdf));
    crypto::ensure_public_config(data, data_key.bytes(), {.replace = true});
  }
  desktop::backup::daily_backup(db, root / "backups", {.today = kYesterday});
  Connection connection(db);
  connection.query_text("PRAGMA wal_autocheckpoint = 0");
  connection.execute("INSERT INTO ogrenci (ad) VALUES ('Mehmet')");
  sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

std::string pupils_of(const fs::path& db) {
  Connection connection(db);
  EXPECT_EQ(connection.query_text("PRAGMA integrity_check"), "ok");
  return connection.query_text("SELECT group_concat(ad) FROM (SELECT ad FROM ogrenci ORDER BY rowid)")
      .value_or("");
}

bool is_database_file(const std::string& name) { return name.starts_with("data/db.sqlite3"); }

struct Case {
  const char* name;
  bool sealed;
  std::function<void(const fs::path& root)> run;
};

}  // namespace

TEST(IoFaults, EveryFailedWriteFlushOrRenameIsAnErrorAndLeavesTheEarlierFiles) {
  const Case cases[] = {
      {"plain daily backup", false,
       [](const fs::path& root) {
         desktop::backup::daily_backup(root / "data" / "db.sqlite3", root / "backups", {.today = kToday});
       }},
      {"sealed daily backup", true,
       [](const fs::path& root) {
         desktop::backup::daily_backup(root / "data" / "db.sqlite3", root / "backups", {.today = kToday});
       }},
      {"key file", true,
       [](const fs::path& root) {
         crypto::ensure_public_config(root / "data", Key::random().bytes(), {.replace = true});
       }},
      {"guvenlik.json", true,
       [](const fs::path& root) {
         backend::security_state::write(
             root / "data", backend::security_state::create(Key::random(), "Yeni parola", kRecoveryKey,
                                                            backend_test::kFastKdf));
       }},
      {"restore of a sealed backup", true,
       [](const fs::path& root) {
         const fs::path backup = root / "backups" / "gunluk-2025-03-01.tsbak";
         backend::backup_restore::restore_database(backup, root / "data" / "db.sqlite3", kPassword,
                                                   std::nullopt,
                                                   {.migration_sources = backend_test::migration_sources()});
       }},
  };
  TempDir templates;
  for (const bool sealed : {false, true}) make_data_dir(templates / (sealed ? "sealed" : "plain"), sealed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path origin = templates / (c.sealed ? "sealed" : "plain");
    const auto fresh = [&](const TempDir& temp) {
      const fs::path root = temp / "root";
      fs::copy(origin, root, fs::copy_options::recursive);
      return root;
    };
    // What the database holds before the run: the restore folds its WAL in, so it is compared by content.
    const std::string pupils_before = pupils_of(fresh(TempDir()) / "data" / "db.sqlite3");

    Calls clean;
    {
      TempDir temp;
      const fs::path root = fresh(temp);
      const atomic::InjectedFaults faults(clean.hook());
      c.run(root);
    }
    ASSERT_GT(clean.count, 0) << "the run wrote nothing";
    std::cout << c.name << ": " << clean.count << " calls failed in turn\n";

    for (int fail_at = 1; fail_at <= clean.count; ++fail_at) {
      TempDir temp;
      const fs::path root = fresh(temp);
      const Files before = backend_test::tree(root);
      Calls calls{.fail_at = fail_at};
      std::string error;
      try {
        const atomic::InjectedFaults faults(calls.hook());
        c.run(root);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      ASSERT_TRUE(calls.failed.has_value());
      SCOPED_TRACE(fmt::format("call {} of {}: {} of {}", fail_at, clean.count, name_of(*calls.failed),
                               calls.failed_on));
      EXPECT_NE(error.find(message_of(*calls.failed)), std::string::npos)
          << "no error, or not the Turkish one of the failed call: " << error;

      const Files after = backend_test::tree(root);
      const fs::path data = root / "data";
      // Only once the restored database is in place may anything else have changed: the restore
      // cannot take that back. A failed flush of a directory comes after its rename, likewise.
      const std::string pupils_now = pupils_of(data / "db.sqlite3");
      const bool restored = pupils_now != pupils_before;
      if (restored) {
        EXPECT_EQ(pupils_now, "Ayşe") << "neither the previous nor the restored database";
      }
      const bool may_change = restored || *calls.failed == atomic::Operation::sync_directory;
      for (const auto& [name, content] : before) {
        if (is_database_file(name)) continue;
        const auto found = after.find(name);
        if (found == after.end()) {
          // Until the new security state is in place the restore takes the key file away: backups wait.
          EXPECT_TRUE(restored && name == "data/yedekleme.json") << name << " is gone";
          continue;
        }
        if (found->second == content) continue;
        EXPECT_TRUE(may_change) << name << " changed";
        if (name == "data/guvenlik.json") {
          EXPECT_TRUE(backend::security_state::read(data).has_value()) << name;
        }
        if (name == "data/yedekleme.json") {
          EXPECT_NO_THROW(crypto::load_public_key(data)) << name;
        }
      }
      // A database set aside is the previous one complete, WAL included, whenever there is one; and
      // there is one whenever the restored database is in place.
      bool kept = false;
      for (const auto& [name, content] : after) {
        EXPECT_FALSE(name.ends_with(atomic::TEMPORARY_SUFFIX)) << name << " stayed";
        if (!name.starts_with("data/db-onceki-") || !name.ends_with(".sqlite3")) continue;
        kept = true;
        TempDir look;  // opened elsewhere, so that its WAL is folded into a copy
        for (const auto& [other, bytes] : after) {
          if (other.starts_with(name)) test_support::write_file(look / fs::path(other).filename(), bytes);
        }
        EXPECT_EQ(pupils_of(look / fs::path(name).filename()), pupils_before) << name << " is incomplete";
      }
      if (restored) {
        EXPECT_TRUE(kept) << "the previous database is lost";
      }
    }
  }
}
