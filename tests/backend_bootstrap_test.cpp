// The shell's side of the hosted application: the settings it selects, the load path, the migrations
// and their failure, the guard checks and the framework's log records in the application log.
#include "desktop/backend_bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "desktop/errors.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/sqlite_db.hpp"
#include "support/test_support.hpp"
#include "webapp/application.hpp"
#include "webapp/load_path.hpp"
#include "webapp/registry.hpp"
#include "webapp/settings.hpp"

namespace bootstrap = desktop::backend_bootstrap;
namespace errors = desktop::errors;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Put into TS_SESSION_TOKEN for every test by the fixture; requests carry it as the t query
// parameter.
constexpr const char* kToken = "gizli-belirtec-0123456789";
// The component registered by register_failing_component and listed in config/hatali.json.
constexpr const char* kFailingComponent = "deneme_hatali";

// Settings with an empty middleware list, written as config/korumasiz.json; selecting them gives
// an application with no session guard.
const char* const kSettingsWithoutGuard = R"({
  "bilesenler": ["okul"],
  "ara_katmanlar": [],
  "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"}
})";

// A component whose one route fails, to see where the framework's error record ends up.
void register_failing_component() {
  // Registers into the process-wide registry; the route's handler always throws, so each request
  // to it fails.
  webapp::registry::process().add_component(kFailingComponent, [](webapp::registry::ComponentContext& context) {
    context.routes().add("GET", "/api/deneme/", [](const webapp::http::Request&, const webapp::router::Params&)
                                                    -> webapp::http::Response {
      throw std::runtime_error("deneme arızası");
    });
  });
}

class BackendBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the backend tree, so tests can add settings and migrations without touching the
    // source.
    fs::copy(fs::path(TS_SOURCE_DIR) / "backend", backend(), fs::copy_options::recursive);
    fs::create_directories(data());
    // Log records go to logs() and are read back from uygulama.log by log_text.
    desktop::logging_setup::configure_logging(logs());
  }
  void TearDown() override {
    // Clears the process-wide application and load path, which otherwise carry over into the next
    // test.
    webapp::application::reset();
    webapp::load_path::process().clear();
  }

  fs::path backend() const { return temp_ / "uygulama"; }
  fs::path data() const { return temp_ / "veri"; }
  fs::path logs() const { return temp_ / "logs"; }
  std::string log_text() const { return read_file(logs() / "uygulama.log"); }

  TempDir temp_;
  // The token is set; std::nullopt is given for the selector, data directory and frontend
  // variables, which the tests expect prepare_backend to set or find unset.
  ScopedEnv token_{"TS_SESSION_TOKEN", kToken};
  ScopedEnv selector_{webapp::settings::ENV_SETTINGS_MODULE, std::nullopt};
  ScopedEnv data_dir_{bootstrap::ENV_DATA_DIR, std::nullopt};
  ScopedEnv frontend_{"TS_FRONTEND_DIR", std::nullopt};
};

TEST_F(BackendBootstrapTest, AFirstStartMigratesAndBuildsAGuardedHandler) {
  // prepare_backend sets the selector and data directory variables, as the next two lines expect.
  bootstrap::prepare_backend(backend(), data());
  EXPECT_EQ(std::getenv(webapp::settings::ENV_SETTINGS_MODULE), std::string(bootstrap::SETTINGS_MODULE));
  EXPECT_EQ(std::getenv(bootstrap::ENV_DATA_DIR), data().string());
  // A new data directory has no tables yet, so migrations are pending until run_migrations.
  ASSERT_TRUE(bootstrap::has_pending_migrations());
  bootstrap::run_migrations();
  EXPECT_FALSE(bootstrap::has_pending_migrations());
  {
    desktop::sqlite_db::Connection db(data() / "db.sqlite3", {.read_only = true});
    // Migrating leaves one row in the school configuration table.
    EXPECT_EQ(db.query_text("SELECT count(*) FROM okul_schoolconfig"), "1");
  }
  // Passes: the token is set and the default settings install the guard.
  bootstrap::assert_session_guard_installed();

  const auto handler = bootstrap::build_application();
  // Without the token the guard answers 403; with it in ?t= the status route answers 200.
  EXPECT_EQ(handler(webapp::http::make_request("GET", "/api/v1/setup/status/")).status, 403);
  const auto allowed = handler(webapp::http::make_request("GET", std::string("/api/v1/setup/status/?t=") + kToken));
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_NE(allowed.body.find("\"kurulum_tamam\": false"), std::string::npos) << allowed.body;

  // The status is read from the database on every call: a broken one answers 500.
  {
    desktop::sqlite_db::Connection db(data() / "db.sqlite3");
    // Dropping the table the status route reads.
    db.execute("DROP TABLE okul_schoolconfig");
  }
  const auto broken = handler(webapp::http::make_request("GET", std::string("/api/v1/setup/status/?t=") + kToken));
  // The handler turns the failed read into a 500 rather than an exception.
  EXPECT_EQ(broken.status, 500) << broken.body;
}

TEST_F(BackendBootstrapTest, TheBackendGoesOnTheLoadPathOnce) {
  bootstrap::prepare_backend(backend(), data());
  // Only the application is reset between the two calls; the load path keeps what the first call
  // put on it.
  webapp::application::reset();
  bootstrap::prepare_backend(backend(), data());
  const auto directories = webapp::load_path::process().directories();
  // The second prepare_backend must not add the backend directory a second time.
  EXPECT_EQ(std::count(directories.begin(), directories.end(), backend()), 1);
}

TEST_F(BackendBootstrapTest, ASelectorAlreadySetIsKeptAndAnEmptyOneFails) {
  write_file(backend() / "config" / "korumasiz.json", kSettingsWithoutGuard);
  {
    // A selector set beforehand is kept instead of the default; korumasiz lists no middleware, so
    // the application has none.
    ScopedEnv other(webapp::settings::ENV_SETTINGS_MODULE, "config.korumasiz");
    bootstrap::prepare_backend(backend(), data());
    EXPECT_TRUE(webapp::application::current().middleware().empty());
    EXPECT_EQ(std::getenv(webapp::settings::ENV_SETTINGS_MODULE), std::string("config.korumasiz"));
  }
  webapp::application::reset();
  // An empty selector is refused with SettingsError and is left empty, not replaced by the
  // default.
  ScopedEnv empty(webapp::settings::ENV_SETTINGS_MODULE, "");
  EXPECT_THROW(bootstrap::prepare_backend(backend(), data()), webapp::settings::SettingsError);
  // std::getenv returns the empty value here, not a null pointer, so the variable still exists.
  EXPECT_EQ(std::getenv(webapp::settings::ENV_SETTINGS_MODULE), std::string());
}

TEST_F(BackendBootstrapTest, AFailedMigrationIsLoggedWithItsStackAndBecomesAMigrationErrorWithItsCause) {
  // The first statement is valid and the second is not; the test later expects the table from the
  // first to be absent, so the failed migration leaves nothing behind.
  write_file(backend() / "migrations" / "okul" / "0002_bozuk.sql", "CREATE TABLE okul_yeni (id INTEGER);\nBOZUK SQL;\n");
  bootstrap::prepare_backend(backend(), data());
  try {
    bootstrap::run_migrations();
    FAIL() << "the broken migration passed";
  } catch (const errors::MigrationError& error) {
    EXPECT_EQ(error.message(), bootstrap::MIGRATION_FAILED_MESSAGE);
    EXPECT_EQ(error.hint(), bootstrap::MIGRATION_FAILED_HINT);
    EXPECT_EQ(error.exit_code(), errors::EXIT_MIGRATION_FAILED);
    try {
      // rethrow_if_nested throws the nested cause if the error carries one; if it returns, no
      // cause was nested and FAIL fires.
      std::rethrow_if_nested(error);
      FAIL() << "no cause nested";
    } catch (const std::exception& cause) {
      EXPECT_NE(std::string(cause.what()).find("0002_bozuk"), std::string::npos) << cause.what();
    }
  }
  const std::string log = log_text();
  // The record's level and logger name, followed by the migration failure text.
  EXPECT_NE(log.find(std::string("ERROR tirvan_vezav.backend ") + bootstrap::MIGRATION_FAILED_LOG), std::string::npos)
      << log;
  EXPECT_NE(log.find("webapp::migrations::MigrationError('"), std::string::npos) << log;
  EXPECT_NE(log.find("0002_bozuk"), std::string::npos) << log;
  // The test takes " 0# " as the mark of the first frame of a stack trace written into the log.
  EXPECT_NE(log.find(" 0# "), std::string::npos) << "no stack in the log:\n" << log;
  // The first migration went through; the broken one left nothing behind.
  desktop::sqlite_db::Connection db(data() / "db.sqlite3", {.read_only = true});
  EXPECT_EQ(db.query_text("SELECT count(*) FROM sqlite_master WHERE name = 'okul_yeni'"), "0");
  EXPECT_EQ(db.query_text("SELECT count(*) FROM sqlite_master WHERE name = 'okul_schoolconfig'"), "1");
}

TEST_F(BackendBootstrapTest, TheGuardChecksAskForTheTokenFirstThenForTheGuard) {
  write_file(backend() / "config" / "korumasiz.json", kSettingsWithoutGuard);
  ScopedEnv unguarded(webapp::settings::ENV_SETTINGS_MODULE, "config.korumasiz");
  bootstrap::prepare_backend(backend(), data());

  struct Case {
    std::optional<std::string> token;
    const char* message;
    const char* hint;
  };
  // A missing and an empty token give the same message with no hint; only with the token does the
  // missing guard come up.
  const Case cases[] = {
      {std::nullopt, bootstrap::TOKEN_MISSING_MESSAGE, ""},
      {"", bootstrap::TOKEN_MISSING_MESSAGE, ""},
      {kToken, bootstrap::GUARD_MISSING_MESSAGE, bootstrap::GUARD_MISSING_HINT},
  };
  for (const auto& c : cases) {
    // "(yok)" labels the unset case in the trace.
    SCOPED_TRACE(c.token.value_or("(yok)"));
    ScopedEnv token("TS_SESSION_TOKEN", c.token);
    try {
      bootstrap::assert_session_guard_installed();
      ADD_FAILURE() << "the check passed";
    } catch (const errors::ServerStartError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.hint(), c.hint);
      // The message must not repeat the token.
      EXPECT_EQ(std::string(error.what()).find(kToken), std::string::npos);
    }
  }
}

TEST_F(BackendBootstrapTest, AFailingRequestIsLoggedInTheApplicationLogWithoutItsQuery) {
  register_failing_component();
  write_file(backend() / "config" / "hatali.json",
             std::string(R"({"bilesenler": ["okul", ")") + kFailingComponent +
                 R"("], "ara_katmanlar": [], "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"}})");
  ScopedEnv selector(webapp::settings::ENV_SETTINGS_MODULE, "config.hatali");
  bootstrap::prepare_backend(backend(), data());
  const auto handler = bootstrap::build_application();

  // The query carries a secret value: the log must keep the method and path but not the query.
  const auto response = handler(webapp::http::make_request("GET", "/api/deneme/?t=sorgudaki-gizli"));
  EXPECT_EQ(response.status, 500);
  // The response body must not show the exception's text, while the log must.
  EXPECT_EQ(response.body.find("deneme arızası"), std::string::npos) << response.body;
  const std::string log = log_text();
  EXPECT_NE(log.find("ERROR webapp.request İstek işlenirken hata oluştu: GET /api/deneme/"), std::string::npos)
      << log;
  EXPECT_NE(log.find("deneme arızası"), std::string::npos) << log;
  EXPECT_EQ(log.find("sorgudaki-gizli"), std::string::npos) << log;
}

}  // namespace
