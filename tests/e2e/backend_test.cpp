// The built program initialises the hosted application, migrates its database and checks the guard.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Each run logs to logs/uygulama.log under its data folder; tests search this text for the
// messages they expect.
std::string log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

// A missing folder gives an empty set rather than an error, so a run that never made a backups
// folder can still be checked.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Backups taken before migrating are recognised by the "pre-migrate-" name prefix alone.
bool has_pre_migrate(const fs::path& backups) {
  for (const auto& name : names(backups)) {
    if (name.starts_with("pre-migrate-")) return true;
  }
  return false;
}

// A copy of the source tree's hosted application that a test may change.
fs::path copy_backend(const TempDir& temp) {
  // Copied recursively into "uygulama" in the temporary folder; runs given TS_BACKEND_DIR pointing
  // here use this copy, so changes never touch the source tree.
  const fs::path copy = temp / "uygulama";
  fs::copy(fs::path(TS_SOURCE_DIR) / "backend", copy, fs::copy_options::recursive);
  return copy;
}

}  // namespace

TEST(Backend, FirstStartMigratesAndStampsAndASecondTakesNoPreMigrationBackup) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // The data folder does not exist yet, so this is a first start.
  auto first = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  {
    desktop::sqlite_db::Connection db(root / "data" / "db.sqlite3", {.read_only = true});
    // "1:" means exactly one row with an empty hash; in SQLite a NULL hash would make the whole
    // concatenation NULL.
    EXPECT_EQ(db.query_text("SELECT count(*) || ':' || app_password_hash FROM okul_schoolconfig"), "1:");
  }
  // The version stamp file must carry the app_version key.
  EXPECT_NE(test_support::read_file(root / "data" / "surum.json").find("\"app_version\""), std::string::npos);
  // No database before the first start: nothing to back up.
  EXPECT_FALSE(has_pre_migrate(root / "backups"));

  // The second start finds nothing pending.
  auto second = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(has_pre_migrate(root / "backups")) << fmt::format("{}", fmt::join(names(root / "backups"), " "));
}

TEST(Backend, ABrokenNewestMigrationStopsWithFiveAndLeavesTheDatabaseAsItWas) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const fs::path backend = copy_backend(temp);
  const std::map<std::string, std::string> env = {{"TS_BACKEND_DIR", backend.string()}};
  ASSERT_EQ(e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}, env).exit_code, 0);
  // The database bytes are kept to compare with after the failed migration.
  const std::string before = test_support::read_file(root / "data" / "db.sqlite3");

  // The new migration's first statement is valid and its second is not, so identical bytes
  // afterwards show the valid statement left no trace either.
  test_support::write_file(backend / "migrations" / "okul" / "0002_bozuk.sql",
                           "ALTER TABLE okul_schoolconfig ADD COLUMN renk TEXT;\nTHIS IS NOT SQL;\n");
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}, env);
  EXPECT_EQ(result.exit_code, 5) << result.err;
  EXPECT_EQ(test_support::read_file(root / "data" / "db.sqlite3"), before);
  const std::string log = log_of(root);
  const auto line = log.find("ERROR tirvan_vezav.backend Veritabanı güncellemesi başarısız.");
  ASSERT_NE(line, std::string::npos) << log;
  // Both searches start at the error line, so the file name and the stack must come after it, not
  // earlier in the log.
  EXPECT_NE(log.find("0002_bozuk.sql", line), std::string::npos) << log;
  EXPECT_NE(log.find(" 0# ", line), std::string::npos) << "a stack follows the line\n" << log;
  EXPECT_NE(log.find("Açılış durdu: Veritabanı güncellenemedi; program veriyi korumak için açılmadı."),
            std::string::npos)
      << log;
  // Pending work was found, so a backup was taken before it was tried.
  EXPECT_TRUE(has_pre_migrate(root / "backups"));
}

TEST(Backend, SettingsAndSelectorFailures) {
  // Each case writes settings and/or WEBAPP_SETTINGS_MODULE into a fresh copy, then expects an
  // exit code and a log text: 6 when the guard is not loaded, 1 for an empty selector, an unknown
  // settings module or an unknown component.
  const struct {
    const char* name;
    std::string settings;  // written over the copy's settings; empty keeps them
    std::optional<std::string> selector;
    int exit_code;
    const char* text;
  } cases[] = {
      {"settings without the guard",
       R"({"bilesenler": ["okul"], "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"}})",
       std::nullopt, 6, "Açılış durdu: Program başlatılamadı: yerel erişim koruması yüklenmedi."},
      {"empty selector", "", "", 1, "Açılışta beklenmeyen hata."},
      {"selector naming other settings", "", "config.baska", 1, "Ayar modülü bulunamadı: 'config.baska'"},
      {"unknown component", R"({"bilesenler": ["yok"]})", std::nullopt, 1, "Bilinmeyen bileşen: 'yok'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path backend = copy_backend(temp);
    if (!c.settings.empty()) test_support::write_file(backend / "config" / "settings.json", c.settings);
    std::map<std::string, std::string> env = {{"TS_BACKEND_DIR", backend.string()}};
    // nullopt leaves the variable unset; an empty string sets it to empty, which is its own case.
    if (c.selector) env["WEBAPP_SETTINGS_MODULE"] = *c.selector;
    const auto result = e2e::run_program(temp, {"--data-dir", (temp / "veri").string(), "--autotest"}, env);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(log_of(temp / "veri").find(c.text), std::string::npos) << log_of(temp / "veri");
  }
}

TEST(Backend, AnotherSelectorLoadsThoseSettings) {
  TempDir temp;
  const fs::path backend = copy_backend(temp);
  // Without the guard: the start gets as far as the guard check, so these settings were read.
  test_support::write_file(backend / "config" / "baska.json",
                           R"({"veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "baska.sqlite3"}})");
  const auto result = e2e::run_program(temp, {"--data-dir", (temp / "veri").string(), "--autotest"},
                                       {{"TS_BACKEND_DIR", backend.string()}, {"WEBAPP_SETTINGS_MODULE", "config.baska"}});
  // Exit 6 is the guard failure, not the 1 given for settings that are not found, so config.baska
  // resolved to config/baska.json in the copy.
  EXPECT_EQ(result.exit_code, 6) << result.err;
}
