// A writer killed at any moment leaves the previous or the next complete file, never a torn one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "backend/src/backup_restore.hpp"
#include "backend/src/key_derivation.hpp"
#include "backend/src/secret.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "programs/crash_payload.hpp"
#include "support/test_support.hpp"
#include "webapp/migrations.hpp"

namespace crypto = desktop::backup_crypto;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

constexpr int kKills = 200;
constexpr unsigned kSeed = 20261216;

// Starts one of the test programs on `dir` and returns once it has said "hazir": its work is under way.
pid_t start_program(const char* name, const fs::path& dir) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = std::string(TS_TEST_PROGRAMS_DIR) + "/" + name;
  const std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir_text.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("spawn ") + name);
  }
  char line[16] = {};
  const ssize_t got = ::read(out[0], line, sizeof line - 1);
  ::close(out[0]);
  if (got <= 0 || std::string_view(line).rfind("hazir", 0) != 0) {
    throw std::runtime_error(std::string(name) + " not ready");
  }
  return pid;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = test_support::read_file(path);
  return {text.begin(), text.end()};
}

}  // namespace

TEST(CrashConsistency, KilledWritersLeaveCompleteBackupsAndKeyFiles) {
  TempDir temp;
  const fs::path dir = temp.path();
  const fs::path backup = dir / crash_payload::BACKUP_NAME;
  const crypto::PublicKey sealing(crypto::public_key_bytes(crash_payload::sealing_key()));
  crypto::encrypt_to_path(crash_payload::make(0), backup, sealing, crash_payload::header());
  crypto::ensure_public_config(dir, crash_payload::key_file_key(0));
  const crypto::PublicKey key_even(crypto::public_key_bytes(crash_payload::key_file_key(0)));
  const crypto::PublicKey key_odd(crypto::public_key_bytes(crash_payload::key_file_key(1)));

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int kills = 0;
  std::uint64_t newest_seen = 0;
  int interrupted = 0;  // kills that left a temporary file: the writer was caught mid-write
  for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    const pid_t writer = start_program("crash_writer", dir);
    // The moment of the kill is what is random here, not a wait for something to happen.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer must die by the kill";

    if (fs::exists(desktop::atomic_file::temporary_path(backup)) ||
        fs::exists(desktop::atomic_file::temporary_path(crypto::config_path(dir)))) {
      ++interrupted;
    }
    const auto plaintext = crypto::decrypt_bytes(read_bytes(backup), crash_payload::sealing_key());
    const auto generation = crash_payload::generation_of(plaintext);
    ASSERT_TRUE(generation.has_value()) << "a torn or mixed backup";
    newest_seen = std::max(newest_seen, *generation);
    const crypto::PublicKey key = crypto::load_public_key(dir);
    ASSERT_TRUE(key == key_even || key == key_odd) << "a torn key file";
  }
  EXPECT_EQ(kills, kKills) << "stopped by the time bound";
  std::cout << interrupted << " of " << kills << " kills landed inside a write\n";
  EXPECT_GE(newest_seen, 1u);
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write; the test proved nothing";

  // The next writer clears whatever temporary file a kill left behind.
  crypto::encrypt_to_path(crash_payload::make(7), backup, sealing, crash_payload::header());
  crypto::ensure_public_config(dir, crash_payload::key_file_key(0), {.replace = true});
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_EQ(crash_payload::generation_of(crypto::decrypt_bytes(read_bytes(backup), crash_payload::sealing_key())),
            7u);
}

namespace {

// Fewer under the sanitizers, where every start of the worker is several times slower.
#ifdef TS_SANITIZED
constexpr int kRestoreKills = 50;
#else
constexpr int kRestoreKills = 200;
#endif
constexpr backend::key_derivation::Params kFastKdf{.time_cost = 1, .memory_kib = 8, .parallelism = 1};

// The pupils of round `round` as restore_worker leaves it: the backup of that round, then its mark.
std::string image_of(long round) { return round % 2 == 0 ? "A" : "B"; }

std::string pupils(const fs::path& db) {
  desktop::sqlite_db::Connection connection(db);
  EXPECT_EQ(connection.query_text("PRAGMA integrity_check"), "ok");
  return connection.query_text("SELECT group_concat(ad) FROM (SELECT ad FROM ogrenci ORDER BY rowid)")
      .value_or("");
}

// The databases set aside so far, by what they hold (with their side files, as they were kept).
std::set<std::string> set_aside(const fs::path& data) {
  std::set<std::string> held;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(backend::backup_restore::PREVIOUS_DB_PREFIX) && name.ends_with(".sqlite3")) {
      held.insert(pupils(entry.path()));
    }
  }
  return held;
}

void remove_set_aside(const fs::path& data) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with(backend::backup_restore::PREVIOUS_DB_PREFIX)) {
      kept.push_back(entry.path());
    }
  }
  for (const auto& path : kept) fs::remove(path);
}

// A sealed backup of `db` as it is now, for a data key of its own, with the recovery header that opens
// it; returns the public key it was sealed for.
crypto::KeyBytes seal(const fs::path& db, const fs::path& backup) {
  const auto data_key = backend::secret::Key::random();
  const std::string header = backend::security_state::serialise(backend::security_state::create(
      data_key, crash_payload::RESTORE_PASSWORD, "23456789ABCDEFGHJKLMNPQRSTUV", kFastKdf));
  const crypto::KeyBytes public_key = crypto::public_key_bytes(data_key.bytes());
  crypto::encrypt_to_path(desktop::backup::database_snapshot(db), backup, crypto::PublicKey(public_key),
                          std::vector<std::uint8_t>(header.begin(), header.end()));
  return public_key;
}

}  // namespace

TEST(CrashConsistency, AKilledRestoreLeavesThePreviousOrTheRestoredDatabaseComplete) {
  TempDir temp;
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const fs::path db = data / "db.sqlite3";
  const std::vector<webapp::migrations::Source> sources{
      {"okul", fs::path(TS_SOURCE_DIR) / "backend" / "migrations" / "okul"}};
  fs::create_directories(data);
  webapp::migrations::apply(db, sources);
  std::set<crypto::KeyBytes> backup_keys;
  for (const char* pupil : {"A", "B"}) {
    {
      desktop::sqlite_db::Connection connection(db);
      connection.execute("CREATE TABLE IF NOT EXISTS ogrenci (ad TEXT)");
      connection.execute("DELETE FROM ogrenci");
      connection.execute(std::string("INSERT INTO ogrenci (ad) VALUES ('") + pupil + "')");
    }
    backup_keys.insert(seal(db, dir / (pupil == std::string("A") ? "a.tsbak" : "b.tsbak")));
  }
  // Round 0: backup A with its mark, the mark still in the WAL.
  {
    desktop::sqlite_db::Connection connection(db);
    connection.query_text("PRAGMA wal_autocheckpoint = 0");
    connection.execute("DELETE FROM ogrenci");
    connection.execute("INSERT INTO ogrenci (ad) VALUES ('A'), ('m0')");
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  test_support::write_file(dir / "ilerleme", "0");

  // A new seed each run, so that the runs together try many moments; TS_CRASH_SEED repeats one.
  const char* given_seed = std::getenv("TS_CRASH_SEED");
  const unsigned seed =
      given_seed != nullptr ? static_cast<unsigned>(std::stoul(given_seed)) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Wide enough to reach past the database into the security files and the next mark of a round.
  std::uniform_int_distribution<int> delay_us(0, 100000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int kills = 0;
  long newest = 0;
  int interrupted = 0;  // kills that left a temporary file: the restore was caught mid-write
  int restored = 0;     // kills after which the restored database was in place
  for (; kills < kRestoreKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    if (::testing::Test::HasFailure()) break;
    const pid_t worker = start_program("restore_worker", dir);
    // The moment of the kill is what is random here, not a wait for something to happen.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(worker, SIGKILL);
    int status = 0;
    ::waitpid(worker, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the worker must die by the kill";

    // A leftover temporary file is the writer's to clear; it is cleared here so that the next one counts.
    bool caught = false;
    for (const auto& entry : fs::directory_iterator(data)) {
      if (entry.path().extension() != ".tmp") continue;
      caught = true;
      fs::remove(entry.path());
    }
    interrupted += caught ? 1 : 0;
    const long done = std::stol(test_support::read_file(dir / "ilerleme"));
    newest = std::max(newest, done);
    // The previous database complete (its mark included), or the restored one, with or without the
    // next mark; never the previous one without what its WAL held.
    const std::string previous = image_of(done) + ",m" + std::to_string(done);
    const std::set<std::string> complete = {previous, image_of(done + 1),
                                            image_of(done + 1) + ",m" + std::to_string(done + 1)};
    const std::string found = pupils(db);
    ASSERT_TRUE(complete.contains(found)) << "round " << done << ": " << found;
    if (found != previous) {
      ++restored;
      ASSERT_TRUE(set_aside(data).contains(previous))
          << "round " << done << ": the previous database is lost";
    }
    remove_set_aside(data);
    // A key file, when there is one, always belongs to the security state beside it: a backup sealed
    // for it opens with the password.
    if (fs::exists(crypto::config_path(data))) {
      const auto state = backend::security_state::read(data);
      ASSERT_TRUE(state.has_value());
      const auto key = backend::security_state::unwrap(*state, backend::security_state::Slot::password,
                                                       crash_payload::RESTORE_PASSWORD);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(crypto::load_public_key(data).raw(), crypto::public_key_bytes(key->bytes()));
      EXPECT_TRUE(backup_keys.contains(crypto::public_key_bytes(key->bytes())));
    }
  }
  EXPECT_EQ(kills, kRestoreKills) << "stopped by the time bound";
  std::cout << interrupted << " of " << kills << " kills landed inside a write, " << restored
            << " after the restored database was in place\n";
  EXPECT_GE(newest, 1);
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write; the test proved nothing";
  EXPECT_GT(restored, 0)
      << "no kill came after the restored database was in place; no copy set aside was checked";
}
