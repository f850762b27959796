/*
 * Checks how the desktop program finds its folders and files. resolve_app_paths turns an
 * environment map, a platform string and an own-home callback into five directories. ensure
 * creates those directories on disk, and check_sync_hazard warns about synced or roaming
 * locations. runs_packaged, resource_root and resolve_backend_dir locate bundled files from an
 * Installation. Table-driven tests wrap each row in SCOPED_TRACE so a failure names its row, and
 * filesystem tests work only inside a TempDir.
 */
#include "desktop/paths.hpp"

#include "desktop/file_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

using namespace desktop::paths;
using desktop::environment::Environ;
using test_support::TempDir;

namespace {

// One table row: the environment and platform given to resolve_app_paths, and the five directories
// expected back in aggregate order root, data, backups, logs, cache.
struct LayoutCase {
  const char* name;
  std::string platform;
  Environ environ;
  AppPaths want;
};

// The own-home callback always answers "/ev". A row whose environment offers no usable home shows
// that fallback as the /ev prefix in its expected paths.
AppPaths resolve(const LayoutCase& c) {
  return resolve_app_paths({.environ = c.environ, .platform = c.platform, .own_home = [] { return "/ev"; }});
}

}  // namespace

// TS_APP_HOME outranks XDG variables and LOCALAPPDATA and is used verbatim, with subfolders joined
// by the platform's separator. Empty variables count as unset. On linux and darwin, data and
// backups go under the data home, logs under the state home, and cache under the cache home, each
// defaulting below HOME. On win32 everything sits in one folder found in this order: LOCALAPPDATA,
// then HOME\AppData\Local, then USERPROFILE\AppData\Local. A trailing separator such as "/c/" or
// "C:\Users\o\" yields no doubled separator.
TEST(AppPathsResolution, FollowsAppHomeWindowsAndXdgLayouts) {
  const std::vector<LayoutCase> cases = {
      {"app home on linux", "linux", {{"TS_APP_HOME", "/okul/veri"}, {"XDG_DATA_HOME", "/x"}},
       {"/okul/veri", "/okul/veri/data", "/okul/veri/backups", "/okul/veri/logs", "/okul/veri/cache"}},
      {"app home on windows", "win32", {{"TS_APP_HOME", "D:\\Tasinabilir"}, {"LOCALAPPDATA", "C:\\L"}},
       {"D:\\Tasinabilir", "D:\\Tasinabilir\\data", "D:\\Tasinabilir\\backups", "D:\\Tasinabilir\\logs",
        "D:\\Tasinabilir\\cache"}},
      {"relative app home stays relative", "linux", {{"TS_APP_HOME", "veri"}},
       {"veri", "veri/data", "veri/backups", "veri/logs", "veri/cache"}},
      {"empty app home is unset", "linux", {{"TS_APP_HOME", ""}, {"HOME", "/home/ogretmen"}},
       {"/home/ogretmen/.local/share/tirvan-vezav", "/home/ogretmen/.local/share/tirvan-vezav/data",
        "/home/ogretmen/.local/share/tirvan-vezav/backups", "/home/ogretmen/.local/state/tirvan-vezav/logs",
        "/home/ogretmen/.cache/tirvan-vezav"}},
      {"xdg variables", "linux",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c/"}},
       {"/d/tirvan-vezav", "/d/tirvan-vezav/data", "/d/tirvan-vezav/backups", "/s/tirvan-vezav/logs",
        "/c/tirvan-vezav"}},
      {"darwin follows xdg", "darwin", {{"HOME", "/Users/o"}, {"LOCALAPPDATA", "/nope"}},
       {"/Users/o/.local/share/tirvan-vezav", "/Users/o/.local/share/tirvan-vezav/data",
        "/Users/o/.local/share/tirvan-vezav/backups", "/Users/o/.local/state/tirvan-vezav/logs",
        "/Users/o/.cache/tirvan-vezav"}},
      {"windows local app data", "win32", {{"LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local"}, {"HOME", "/h"}},
       {"C:\\Users\\o\\AppData\\Local\\TirvanVezav", "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\data",
        "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\backups", "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\logs",
        "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\cache"}},
      {"windows without local app data uses HOME first", "win32",
       {{"LOCALAPPDATA", ""}, {"HOME", "C:\\msys\\home\\o"}, {"USERPROFILE", "C:\\Users\\o"}},
       {"C:\\msys\\home\\o\\AppData\\Local\\TirvanVezav", "C:\\msys\\home\\o\\AppData\\Local\\TirvanVezav\\data",
        "C:\\msys\\home\\o\\AppData\\Local\\TirvanVezav\\backups",
        "C:\\msys\\home\\o\\AppData\\Local\\TirvanVezav\\logs",
        "C:\\msys\\home\\o\\AppData\\Local\\TirvanVezav\\cache"}},
      {"windows falls back to USERPROFILE", "win32", {{"USERPROFILE", "C:\\Users\\o\\"}},
       {"C:\\Users\\o\\AppData\\Local\\TirvanVezav", "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\data",
        "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\backups", "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\logs",
        "C:\\Users\\o\\AppData\\Local\\TirvanVezav\\cache"}},
      {"no home variable at all", "linux", {},
       {"/ev/.local/share/tirvan-vezav", "/ev/.local/share/tirvan-vezav/data",
        "/ev/.local/share/tirvan-vezav/backups", "/ev/.local/state/tirvan-vezav/logs", "/ev/.cache/tirvan-vezav"}},
  };
  // Compares field by field as strings, so a mismatch names the one directory that differs instead
  // of printing two whole structs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppPaths got = resolve(c);
    EXPECT_EQ(got.root.string(), c.want.root.string());
    EXPECT_EQ(got.data.string(), c.want.data.string());
    EXPECT_EQ(got.backups.string(), c.want.backups.string());
    EXPECT_EQ(got.logs.string(), c.want.logs.string());
    EXPECT_EQ(got.cache.string(), c.want.cache.string());
  }
}

// A relative base would put the data below whatever folder the program was started from.
TEST(AppPathsResolution, RelativeBaseDirectoriesAreIgnored) {
  // Each rejected base falls through to the next source. Relative XDG values, including "~/c",
  // give way to the HOME defaults. "C:Yerel" has a drive but no root, so USERPROFILE is used
  // instead. A network share path counts as absolute and is kept.
  const std::vector<LayoutCase> cases = {
      {"relative xdg variables", "linux",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_STATE_HOME", "./s"}, {"XDG_CACHE_HOME", "~/c"}},
       {"/h/.local/share/tirvan-vezav", "/h/.local/share/tirvan-vezav/data", "/h/.local/share/tirvan-vezav/backups",
        "/h/.local/state/tirvan-vezav/logs", "/h/.cache/tirvan-vezav"}},
      {"drive-relative local app data", "win32", {{"LOCALAPPDATA", "C:Yerel"}, {"USERPROFILE", "D:\\Users\\o"}},
       {"D:\\Users\\o\\AppData\\Local\\TirvanVezav", "D:\\Users\\o\\AppData\\Local\\TirvanVezav\\data",
        "D:\\Users\\o\\AppData\\Local\\TirvanVezav\\backups", "D:\\Users\\o\\AppData\\Local\\TirvanVezav\\logs",
        "D:\\Users\\o\\AppData\\Local\\TirvanVezav\\cache"}},
      {"network local app data", "win32", {{"LOCALAPPDATA", "\\\\sunucu\\ev"}},
       {"\\\\sunucu\\ev\\TirvanVezav", "\\\\sunucu\\ev\\TirvanVezav\\data", "\\\\sunucu\\ev\\TirvanVezav\\backups",
        "\\\\sunucu\\ev\\TirvanVezav\\logs", "\\\\sunucu\\ev\\TirvanVezav\\cache"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole-struct comparison relies on AppPaths equality, which DerivedPathsAndEquality checks
    // separately.
    EXPECT_EQ(resolve(c), c.want);
  }
}

TEST(AppPathsResolution, AnEmptyOrRelativeHomeIsRefusedWhereTheLayoutNeedsIt) {
  // own_home is the value the injected callback returns when the environment offers no home.
  struct Case {
    const char* name;
    std::string platform;
    Environ environ;
    std::string own_home;
  };
  // Every row picks a layout that needs a home it cannot accept. A relative HOME is refused
  // outright instead of falling through to USERPROFILE or own_home. An empty HOME falls to
  // own_home, which is relative here. With data and state set but no cache variable, the cache
  // default still needs a home. On win32 a profile lacking either drive or root is refused.
  const Case cases[] = {
      {"no home anywhere", "linux", {}, ""},
      {"relative HOME", "linux", {{"HOME", "ev"}}, "/ev"},
      {"relative HOME comes before a good USERPROFILE", "linux", {{"HOME", "ev"}, {"USERPROFILE", "/u"}}, "/ev"},
      {"relative own home", "linux", {{"HOME", ""}}, "ev"},
      {"only some xdg variables", "linux", {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}, ""},
      {"windows with no home anywhere", "win32", {}, ""},
      {"windows drive-relative profile", "win32", {{"USERPROFILE", "C:Users\\o"}}, ""},
      {"windows rooted but driveless profile", "win32", {{"USERPROFILE", "\\Users\\o"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success is a failure here. Only HomeNotFoundError is caught, so any other exception type
    // escapes and also fails the test.
    try {
      resolve_app_paths({.environ = c.environ, .platform = c.platform, .own_home = [&] { return c.own_home; }});
      ADD_FAILURE() << "resolved without a home";
    } catch (const HomeNotFoundError& error) {
      EXPECT_STREQ(error.what(), HOME_NOT_FOUND_MESSAGE);
    }
  }
  // Layouts that need no home resolve without one.
  const auto no_home = [] { return std::string(); };
  // A relative TS_APP_HOME, a set LOCALAPPDATA, or all three XDG variables covers every directory,
  // so the empty own_home is never consulted.
  EXPECT_NO_THROW(resolve_app_paths({.environ = Environ{{"TS_APP_HOME", "veri"}}, .platform = "linux", .own_home = no_home}));
  EXPECT_NO_THROW(resolve_app_paths(
      {.environ = Environ{{"LOCALAPPDATA", "C:\\L"}}, .platform = "win32", .own_home = no_home}));
  EXPECT_NO_THROW(resolve_app_paths(
      {.environ = Environ{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}},
       .platform = "linux",
       .own_home = no_home}));
}

TEST(AppPathsResolution, DerivedPathsAndEquality) {
  const AppPaths paths{"/r", "/r/data", "/r/backups", "/r/logs", "/r/cache"};
  // Database file and version stamp sit under data, the lock file directly under root, and webview
  // storage under cache.
  EXPECT_EQ(paths.db_path(), fs::path("/r/data/db.sqlite3"));
  EXPECT_EQ(paths.lock_path(), fs::path("/r/instance.lock"));
  EXPECT_EQ(paths.version_stamp_path(), fs::path("/r/data/surum.json"));
  EXPECT_EQ(paths.webview_storage_path(), fs::path("/r/cache/webview"));
  EXPECT_EQ(paths, (AppPaths{"/r", "/r/data", "/r/backups", "/r/logs", "/r/cache"}));
  // Differs only in cache, so equality must take every field into account.
  EXPECT_NE(paths, (AppPaths{"/r", "/r/data", "/r/backups", "/r/logs", "/r/other"}));
}

TEST(AppPathsEnsure, CreatesAllFiveAndLeavesAnExistingTreeAlone) {
  TempDir temp;
  // The a/b chain does not exist yet, so ensure has to create the intermediate directories too.
  const AppPaths paths = resolve_app_paths({.environ = Environ{{"TS_APP_HOME", (temp / "a/b").string()}}});
  ensure(paths);
  for (const auto& dir : {paths.root, paths.data, paths.backups, paths.logs, paths.cache}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  test_support::write_file(paths.data / "db.sqlite3", "veri");
  // A second run over an existing tree must succeed and leave files inside it untouched.
  ensure(paths);
  EXPECT_EQ(test_support::read_file(paths.data / "db.sqlite3"), "veri");
}

TEST(AppPathsEnsure, MakesTheDirectoriesItCreatesPrivateAndLeavesExistingOnesAlone) {
  // The database is not encrypted: another account on a shared computer must not reach it.
  TempDir temp;
  fs::create_directories(temp / "ortak");
  // The pre-existing parent is group- and world-readable, so the test can show ensure does not
  // tighten a directory it only passes through.
  fs::permissions(temp / "ortak", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const AppPaths paths =
      resolve_app_paths({.environ = Environ{{"TS_APP_HOME", (temp / "ortak/kok").string()}}});
  // All five directories are new, so each must come out with exactly owner read, write and execute
  // and no group or other bits.
  ensure(paths);
  for (const auto& dir : {paths.root, paths.data, paths.backups, paths.logs, paths.cache}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(temp / "ortak").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // One the user opened up on purpose stays as it is.
  fs::permissions(paths.backups, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  // The backups directory already exists with added group bits, so this run must keep them rather
  // than reset them to owner-only.
  ensure(paths);
  EXPECT_EQ(fs::status(paths.backups).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(AppPathsEnsure, PassesOnTheFileSystemError) {
  TempDir temp;
  test_support::write_file(temp / "dosya", "");
  // A regular file stands where a directory is needed, so creating dosya/alt fails; ensure lets
  // fs::filesystem_error propagate.
  const AppPaths paths = resolve_app_paths({.environ = Environ{{"TS_APP_HOME", (temp / "dosya/alt").string()}}});
  EXPECT_THROW(ensure(paths), fs::filesystem_error);
}

TEST(SyncHazard, WarnsForSyncedOrRoamingPlacesOnly) {
  // Windows paths warn with either separator style. AppData\Local and an ordinary XDG data folder
  // stay quiet. The two .local/share rows differ only in the home folder name, yet only one warns,
  // so text in that part of the path is examined too.
  const struct {
    const char* path;
    bool warns;
  } cases[] = {
      {"C:\\Users\\ogretmen\\OneDrive\\Belgeler", true},
      {"C:\\Users\\ogretmen\\AppData\\Roaming\\TirvanVezav", true},
      {"/home/omega/.local/share/tirvan-vezav", true},
      {"/home/o/Dropbox/veri", true},
      {"/home/o/Google Drive/veri", true},
      {"/home/o/GoogleDrive", true},
      {"/home/o/Yandex.Disk", true},
      {"/home/o/YandexDisk", true},
      {"/Users/o/Library/Mobile Documents/iCloud~x", true},
      {"C:\\Users\\ogretmen\\AppData\\Local\\TirvanVezav", false},
      {"/home/ogretmen/.local/share/tirvan-vezav", false},
      {"C:/Users/o/AppData/Roaming", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_sync_hazard(c.path).has_value(), c.warns);
  }
}

TEST(SyncHazard, QuotesThePathAsGiven) {
  // The warning quotes the path unchanged, non-ASCII letters and backslashes included, followed
  // directly by a period.
  EXPECT_EQ(check_sync_hazard("C:\\Users\\Ö\\OneDrive"),
            "Veri dizini bulut/gezici profil ile eşitlenen bir konumda görünüyor: C:\\Users\\Ö\\OneDrive. "
            "Eşitleme açık veritabanı dosyasını bozabilir; verinizi eşitlenmeyen bir klasöre almanız ve "
            "düzenli yedek almanız önerilir.");
}

TEST(ResourceRoot, SourceTreeUnlessAResourceFolderWithVersionLiesBesideTheProgram) {
  TempDir temp;
  // Program file path first, source tree second; the packaged resource folder is looked for beside
  // the program, in bin/kaynaklar.
  const Installation installation{temp / "bin/tirvan-vezav", temp / "kaynak"};
  EXPECT_FALSE(runs_packaged(installation));
  // Without the kaynaklar folder beside the program, resources come from the source tree.
  EXPECT_EQ(resource_root(installation), temp / "kaynak");

  fs::create_directories(temp / "bin/kaynaklar");
  EXPECT_FALSE(runs_packaged(installation)) << "a folder without VERSION is not a package";

  test_support::write_file(temp / "bin/kaynaklar/VERSION", "1.2.0\n");
  // Only the VERSION file inside kaynaklar makes the installation count as packaged, and
  // resource_root then moves there.
  EXPECT_TRUE(runs_packaged(installation));
  EXPECT_EQ(resource_root(installation), temp / "bin/kaynaklar");
}

TEST(ResourceRoot, TheBuiltProgramRunsFromItsSourceTree) {
  // With no argument the real installation is used. Run from the build tree it is not packaged,
  // which is shown by finding this project's paths.hpp under resource_root.
  EXPECT_FALSE(runs_packaged());
  EXPECT_TRUE(fs::is_regular_file(resource_root() / "desktop" / "paths.hpp"));
}

TEST(BackendDir, FirstCandidateHoldingTheSettingsSourceWins) {
  TempDir temp;
  // Both layouts share the src tree; only paket has kaynaklar/VERSION beside the program, so only
  // packaged_layout counts as packaged.
  const Installation source_layout{temp / "build/tirvan-vezav", temp / "src"};
  const Installation packaged_layout{temp / "paket/tirvan-vezav", temp / "src"};
  test_support::write_file(temp / "paket/kaynaklar/VERSION", "1.0.0");
  fs::create_directories(temp / "bos");
  test_support::write_file(temp / "ozel/config/settings.json", "{}");
  test_support::write_file(temp / "src/backend/config/settings.json", "{}");
  test_support::write_file(temp / "paket/kaynaklar/backend/config/settings.json", "{}");

  const auto resolve = [](const Environ& environ, const Installation& installation) {
    return resolve_backend_dir({.environ = environ, .installation = installation});
  };
  // TS_BACKEND_DIR wins only when it holds config/settings.json. An empty value, or a folder
  // without that file, falls through to backend under the resource root.
  EXPECT_EQ(resolve({{"TS_BACKEND_DIR", (temp / "ozel").string()}}, source_layout), temp / "ozel");
  EXPECT_EQ(resolve({{"TS_BACKEND_DIR", (temp / "bos").string()}}, source_layout), temp / "src/backend");
  EXPECT_EQ(resolve({{"TS_BACKEND_DIR", ""}}, source_layout), temp / "src/backend");
  // A packaged installation looks for backend inside kaynaklar rather than in the source tree.
  EXPECT_EQ(resolve({}, packaged_layout), temp / "paket/kaynaklar/backend");
}

TEST(BackendDir, MissingEverywhereIsANotFoundErrorWithTheTurkishMessage) {
  TempDir temp;
  // settings.json exists here only as a directory, so a candidate needs it as a regular file, and
  // none qualifies.
  fs::create_directories(temp / "src/backend/config/settings.json");  // a directory, not a file
  try {
    resolve_backend_dir({.environ = Environ{}, .installation = Installation{temp / "x", temp / "src"}});
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    // The error carries the no-such-file code, and what() is exactly the fixed message with no
    // path or system text appended.
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_STREQ(error.what(),
                 "Program dosyaları bulunamadı (config/settings yok). Kurulum bozuk olabilir; programı "
                 "yeniden kurun.");
  }
}

TEST(AppPathsResolution, NonAsciiHomesKeepTheirLettersInEveryLayout) {
  // name_bytes exposes the path's UTF-8 bytes, so the check proves non-ASCII letters survive the
  // win32 USERPROFILE layout and the XDG layout alike.
  const auto windows = resolve_app_paths({.environ = Environ{{"USERPROFILE", "C:\\Users\\Gülşen"}}, .platform = "win32"});
  EXPECT_EQ(desktop::file_names::name_bytes(windows.data), "C:\\Users\\Gülşen\\AppData\\Local\\TirvanVezav\\data");
  const auto xdg = resolve_app_paths({.environ = Environ{{"HOME", "/home/Gülşen"}}, .platform = "linux"});
  EXPECT_EQ(desktop::file_names::name_bytes(xdg.logs), "/home/Gülşen/.local/state/tirvan-vezav/logs");
  const std::string root = "/okul/Öğretmenler Odası";
  // A non-ASCII path with spaces and no synced folder gives no warning; the synced one warns and
  // quotes its letters intact before the period.
  EXPECT_EQ(check_sync_hazard(desktop::file_names::path_from_utf8(root)), std::nullopt);
  EXPECT_NE(check_sync_hazard(desktop::file_names::path_from_utf8("/home/Gülşen/OneDrive"))->find("/home/Gülşen/OneDrive."),
            std::string::npos);
}
