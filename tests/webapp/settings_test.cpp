/*
 * Tests settings::load. It reads WEBAPP_SETTINGS_MODULE through an injected getenv and turns the
 * dotted name into a relative .json path. It reads that file from the first load-path directory
 * holding it, then resolves components, middleware, the database path and the frontend directory
 * from JSON keys and environment variables. current caches one result per process until reset, and
 * every failure is a SettingsError whose message names the problem.
 */
#include "webapp/settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webapp::settings;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* GUARD = "desktop.session_guard.SessionTokenMiddleware";

constexpr const char* APP_SETTINGS = R"({
  "bilesenler": ["okul", "sinav"],
  "ara_katmanlar": [
    "app.first",
    {"ad": "desktop.session_guard.SessionTokenMiddleware", "kosul_ortam": "TS_SESSION_TOKEN"},
    "app.last"
  ],
  "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"},
  "on_yuz": {"klasor_ortam": "TS_FRONTEND_DIR", "klasor": "../frontend/dist"}
})";

// The map is captured by value, so the reader outlives its argument. A name not in the map gives
// nullopt, just like an unset variable.
EnvReader env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path first = dir / "first";
  fs::path backend = dir / "backend";
  // first never gets a config folder, so every lookup falls through to backend.
  std::vector<fs::path> load_path{first, backend};
};

TEST_F(SettingsTest, ReadsTheFileOfTheFirstLoadPathDirectoryHoldingIt) {
  write_file(backend / "config/settings.json", APP_SETTINGS);
  // dir/other also holds the file but comes after backend on the load path, so its content never
  // shows.
  write_file(dir / "other/config/settings.json", R"({"bilesenler": ["ignored"]})");
  const Settings settings = load({.getenv = env({{"WEBAPP_SETTINGS_MODULE", "config.settings"},
                                                 {"TS_SESSION_TOKEN", "tok"},
                                                 {"TS_DATA_DIR", "/data"}}),
                                  .load_path = std::vector<fs::path>{first, backend, dir / "other"}});
  EXPECT_EQ(settings.app_dir, backend);
  EXPECT_EQ(settings.file, backend / "config/settings.json");
  EXPECT_EQ(settings.components, (std::vector<std::string>{"okul", "sinav"}));
  EXPECT_EQ(settings.middleware, (std::vector<std::string>{"app.first", GUARD, "app.last"}));
  // The data directory comes from TS_DATA_DIR and is joined with "dosya", giving /data/db.sqlite3.
  // With no TS_FRONTEND_DIR set, "klasor" is taken relative to app_dir and left unnormalised.
  EXPECT_EQ(settings.database, fs::path("/data/db.sqlite3"));
  EXPECT_EQ(settings.frontend_dir, backend / "../frontend/dist");
}

TEST_F(SettingsTest, AConditionalEntryIsKeptOnlyWhileItsVariableIsNonEmpty) {
  write_file(backend / "config/settings.json", APP_SETTINGS);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environ;
    bool guarded;
  };
  const Case cases[] = {
      {"unset", {}, false},
      {"empty", {{"TS_SESSION_TOKEN", ""}}, false},
      {"set", {{"TS_SESSION_TOKEN", "x"}}, true},
  };
  // Each case is copied so that the shared variables can be added to it.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.environ["WEBAPP_SETTINGS_MODULE"] = "config.settings";
    c.environ["TS_FRONTEND_DIR"] = "/built";
    const Settings settings = load({.getenv = env(c.environ), .load_path = load_path});
    const std::vector<std::string> want =
        c.guarded ? std::vector<std::string>{"app.first", GUARD, "app.last"} : std::vector<std::string>{"app.first", "app.last"};
    // An empty TS_SESSION_TOKEN drops the conditional entry just as an unset one does, and the
    // other entries keep their order.
    EXPECT_EQ(settings.middleware, want);
    // TS_FRONTEND_DIR, when set, takes precedence over the "klasor" key.
    EXPECT_EQ(settings.frontend_dir, fs::path("/built"));
    // Without the data directory there is no place for the database.
    EXPECT_EQ(settings.database, std::nullopt);
  }
}

TEST_F(SettingsTest, AnotherSelectorLoadsOtherSettings) {
  write_file(backend / "config/settings.json", APP_SETTINGS);
  // This file has only an empty "ara_katmanlar", so keys it leaves out, such as "bilesenler", come
  // back as empty lists.
  write_file(backend / "config/test_settings.json", R"({"ara_katmanlar": []})");
  const Settings settings =
      load({.getenv = env({{"WEBAPP_SETTINGS_MODULE", "config.test_settings"}}), .load_path = load_path});
  EXPECT_EQ(settings.file, backend / "config/test_settings.json");
  EXPECT_TRUE(settings.middleware.empty());
  EXPECT_TRUE(settings.components.empty());
}

TEST(ModulePath, MapsDottedNamesAndRefusesOthers) {
  EXPECT_EQ(module_relative_path("config.settings"), fs::path("config/settings.json"));
  // Each dot becomes a directory separator and ".json" is appended to the last piece, so "a.b_2.c"
  // maps to a/b_2/c.json.
  EXPECT_EQ(module_relative_path("a.b_2.c"), fs::path("a/b_2/c.json"));
  EXPECT_EQ(module_relative_path("single"), fs::path("single.json"));
  // Empty names, empty pieces around dots, slashes, hyphens and spaces are all refused, so a
  // selector cannot climb out of the load-path directory.
  for (const std::string bad : {"", ".", "a.", ".a", "a..b", "../x", "a/b", "a.b-c", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(module_relative_path(bad), SettingsError);
  }
}

TEST_F(SettingsTest, FailsWithATextNamingWhatIsWrong) {
  struct Case {
    const char* name;
    std::optional<std::string> selector;
    std::string file_text;
    std::string want_in_message;
  };
  // A missing selector and an empty one give different messages. An unknown key is an error at the
  // top level and inside a middleware object alike, and a database object without "dosya" is
  // refused.
  const Case cases[] = {
      {"selector missing", std::nullopt, "{}", "WEBAPP_SETTINGS_MODULE ortam değişkeni tanımlı değil"},
      {"selector empty", "", "{}", "WEBAPP_SETTINGS_MODULE ortam değişkeni boş"},
      {"unknown selector", "config.nothing", "{}", "Ayar modülü bulunamadı: 'config.nothing'"},
      {"not a name", "config/settings", "{}", "Geçersiz ayar modülü adı"},
      {"not json", "config.settings", "{\"bilesenler\": [", "geçerli JSON değil"},
      {"not an object", "config.settings", "[]", "En dışta bir JSON nesnesi olmalı"},
      {"unknown key", "config.settings", R"({"bilesen": []})", "Bilinmeyen anahtar: 'bilesen'"},
      {"components not a list", "config.settings", R"({"bilesenler": "okul"})", "'bilesenler' bir liste olmalı"},
      {"empty component", "config.settings", R"({"bilesenler": [""]})", "'bilesenler' listesinde"},
      {"middleware entry without name", "config.settings", R"({"ara_katmanlar": [{"kosul_ortam": "X"}]})",
       "'ara_katmanlar' listesindeki her öğe"},
      {"middleware entry with a typo", "config.settings", R"({"ara_katmanlar": [{"ad": "a", "kosul": "X"}]})",
       "'ara_katmanlar' listesindeki her öğe"},
      {"database without file", "config.settings", R"({"veritabani": {"klasor": "data"}})", "'veritabani'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, and each needs only its own text.
    write_file(backend / "config/settings.json", c.file_text);
    std::map<std::string, std::string> environ;
    if (c.selector) environ["WEBAPP_SETTINGS_MODULE"] = *c.selector;
    try {
      load({.getenv = env(environ), .load_path = load_path});
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.want_in_message), std::string::npos) << error.what();
    }
  }
}

TEST_F(SettingsTest, IsReadOncePerProcessUntilReset) {
  write_file(backend / "config/settings.json", R"({"bilesenler": ["first"]})");
  const LoadOptions options{.getenv = env({{"WEBAPP_SETTINGS_MODULE", "config.settings"}}), .load_path = load_path};
  // Clears any result cached by an earlier test, so the first read below sees this test's file.
  reset();
  const auto before = current(options);
  write_file(backend / "config/settings.json", R"({"bilesenler": ["second"]})");
  // The second write goes unseen because current keeps returning the cached result.
  EXPECT_EQ(current(options)->components, (std::vector<std::string>{"first"}));
  // Both calls give the same shared result, compared with ==.
  EXPECT_EQ(before, current(options));
  reset();
  EXPECT_EQ(current(options)->components, (std::vector<std::string>{"second"}));
  // Resets again so later tests do not inherit this cache.
  reset();
}

}  // namespace
