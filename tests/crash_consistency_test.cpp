// A writer killed at any moment leaves the previous or the next complete file, never a torn one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "desktop/atomic_file.hpp"
#include "desktop/backup_crypto.hpp"
#include "programs/crash_payload.hpp"
#include "support/test_support.hpp"

namespace crypto = desktop::backup_crypto;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

constexpr int kKills = 200;
constexpr unsigned kSeed = 20261216;

// Starts the writer and returns once it has replaced both files at least once.
pid_t start_writer(const fs::path& dir) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = std::string(TS_TEST_PROGRAMS_DIR) + "/crash_writer";
  const std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir_text.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn crash_writer");
  }
  char line[16] = {};
  const ssize_t got = ::read(out[0], line, sizeof line - 1);
  ::close(out[0]);
  if (got <= 0 || std::string_view(line).rfind("hazir", 0) != 0) throw std::runtime_error("writer not ready");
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
    const pid_t writer = start_writer(dir);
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
