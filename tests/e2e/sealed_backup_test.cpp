// Once a password is set up, the program's own daily backup is sealed and the restore service opens it
// with the password and, on its own, with the recovery key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/fixture.hpp"
#include "backend/src/backup_restore.hpp"
#include "desktop/backend_bootstrap.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/paths.hpp"
#include "desktop/server.hpp"
#include "desktop/session_guard.hpp"
#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"
#include "webapp/application.hpp"
#include "webapp/load_path.hpp"

using backend_test::bytes_of;
using test_support::ScopedEnv;
using test_support::names_in;
using test_support::TempDir;
namespace bootstrap = desktop::backend_bootstrap;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchool = "Şehit Öğretmen Ayşe Kılıç Lisesi";
constexpr const char* kPassword = "Kırmızı elma 42";

// The set-up as the window does it, between two starts of the program: the hosted application on the
// program's own data folder, served on loopback with a launch token, asked over HTTP. Returns the
// recovery key as shown.
std::string set_up_through_the_api(const desktop::paths::AppPaths& layout) {
  const std::string token = desktop::session_guard::generate_session_token();
  ScopedEnv token_env(desktop::session_guard::ENV_TOKEN, token);
  ScopedEnv selector_env("WEBAPP_SETTINGS_MODULE", std::nullopt);
  ScopedEnv data_env(bootstrap::ENV_DATA_DIR, std::nullopt);
  ScopedEnv backup_env("TS_BACKUP_DIR", std::nullopt);
  ScopedEnv frontend_env("TS_FRONTEND_DIR", std::nullopt);

  bootstrap::prepare_backend(desktop::paths::resolve_backend_dir(), layout.data);
  // Where the application writes its backups is where the program's start writes the daily one.
  EXPECT_EQ(fs::path(std::getenv("TS_BACKUP_DIR")), layout.backups);
  EXPECT_FALSE(bootstrap::has_pending_migrations()) << "the program's first start migrated the database";
  std::string shown;
  {
    desktop::server::BackgroundServer server(bootstrap::build_application());
    server.start();
    server.wait_until_ready();
    test_support::LoopbackClient client(server.port());
    const std::string body = nlohmann::json({{"okul_adi", kSchool}, {"parola", kPassword}}).dump();
    client.send("POST /api/v1/setup/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TS-Token: " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    const auto answer = client.read_response();
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->status, 201) << answer->body;
      shown = nlohmann::json::parse(answer->body, nullptr, false).value("kurtarma_anahtari", "");
    }
    server.stop();
  }
  webapp::application::reset();
  webapp::load_path::process().clear();
  return shown;
}

}  // namespace

TEST(SealedDailyBackup, AfterSetUpTheNextStartsBackupOpensWithThePasswordAndWithTheRecoveryKey) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const auto layout = desktop::paths::resolve_app_paths(
      {.environ = desktop::environment::Environ{{desktop::paths::ENV_APP_HOME, root.string()}}});

  // The first start makes the folders and the database; there was nothing to back up before it.
  const auto first = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::is_regular_file(layout.db_path()));
  EXPECT_TRUE(names_in(layout.backups, "gunluk-").empty());

  const std::string shown = set_up_through_the_api(layout);
  ASSERT_FALSE(shown.empty());
  ASSERT_TRUE(fs::is_regular_file(layout.data / "guvenlik.json"));

  const auto second = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto daily = names_in(layout.backups, "gunluk-");
  ASSERT_EQ(daily.size(), 1u);
  const fs::path backup = layout.backups / daily[0];
  EXPECT_NE(second.err.find("Günlük yedek alındı: " + daily[0]), std::string::npos) << second.err;
  const std::string content = test_support::read_file(backup);
  ASSERT_TRUE(content.starts_with("TSBAK")) << "the daily backup is plain";
  EXPECT_EQ(desktop::backup_crypto::embedded_recovery_metadata(bytes_of(content)),
            bytes_of(test_support::read_file(layout.data / "guvenlik.json")));

  struct Secret {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::string> recovery_key;
  };
  const Secret secrets[] = {{"password", kPassword, std::nullopt}, {"recovery key", std::nullopt, shown}};
  const std::vector<webapp::migrations::Source> migrations = {
      {"okul", desktop::paths::resolve_backend_dir() / "migrations" / "okul"}};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.name);
    TempDir elsewhere;
    const fs::path db = elsewhere / "data" / "db.sqlite3";
    fs::create_directories(db.parent_path());
    const auto result = backend::backup_restore::restore_database(backup, db, secret.password, secret.recovery_key,
                                                                  {.migration_sources = migrations});
    EXPECT_TRUE(result.state_written);
    desktop::sqlite_db::Connection restored(db, {.read_only = true});
    EXPECT_EQ(restored.query_text("SELECT okul_adi FROM okul_schoolconfig"), kSchool);
    EXPECT_TRUE(restored.query_text("SELECT app_password_hash FROM okul_schoolconfig").value_or("").starts_with("$argon2id$"));
  }
  // The program's backup is left as it was.
  EXPECT_EQ(test_support::read_file(backup), content);
}
