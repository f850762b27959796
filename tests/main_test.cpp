/*
 * Tests for the desktop startup code that drive `run`, `prepare_data` and `serve` through recorder
 * doubles. Each double swaps every stage for a lambda that appends a descriptive string, arguments
 * included, to `calls`, so the expected order is checked by comparing string vectors. Failures are
 * injected by mapping one of those exact strings to a throwing function. `call` records the entry
 * before it throws, so the failing stage is always the last entry. The `run` tests check exit
 * codes, error dialogs, cleanup and environment changes. The `resolve_paths` test uses the real
 * environment and a temporary directory.
 */
#include "desktop/main.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/errors.hpp"
#include "support/test_support.hpp"

using namespace desktop::main;
using desktop::paths::AppPaths;
namespace errors = desktop::errors;

namespace {

// Every expected path in the tests comes from these values: the lock at root/instance.lock, the
// hazard check on the root, logging under /kok/logs, the database and stamp under /kok/data, and
// window storage under /kok/cache/webview.
const AppPaths kPaths{"/kok", "/kok/data", "/kok/backups", "/kok/logs", "/kok/cache"};

// Doubles for every stage of `run`; each call is written down in order.
struct Recorder {
  // Holds every recorded stage in call order, including environment writes and removals. Reads
  // through `get_env` are not recorded, so they never show up in the expected lists.
  std::vector<std::string> calls;
  // Starts with TS_RTHOOK_UYARI set so the tests can see `run` remove it during the preamble and
  // confirm it is gone afterwards.
  std::map<std::string, std::string> environ{{"TS_RTHOOK_UYARI", "yazı tipi yok"}};
  // Keys must match the recorded string exactly, arguments included. For example, "prepare_data
  // 1.2.0" only fires when the version passed is 1.2.0.
  std::map<std::string, std::function<void()>> failures;  // stage name -> throws
  std::vector<std::pair<std::string, std::string>> dialogs;
  std::ostringstream out, err;
  // Returned by the `serve` double, which lets a test choose what the serving stage reports.
  int serve_result = errors::EXIT_OK;

  // Records first and only then runs any injected failure, so a throwing stage still appears as
  // `calls.back()`.
  void call(const std::string& name) {
    calls.push_back(name);
    if (auto found = failures.find(name); found != failures.end()) found->second();
  }

  Stages stages() {
    Stages s;
    // Uses the comma operator to record the stage and then return `kPaths`. The same pattern is
    // used for the version and the token below.
    s.resolve_paths = [this](const CommandLine&) { return call("resolve_paths"), kPaths; };
    s.ensure = [this](const AppPaths&) { call("ensure"); };
    s.configure_logging = [this](const fs::path& logs, bool echo) {
      call(fmt::format("configure_logging {} echo={}", logs.string(), echo));
    };
    s.get_app_version = [this] { return call("get_app_version"), std::string("1.2.0"); };
    s.enable_crash_log = [this](const fs::path&, const std::string& version) { call("enable_crash_log " + version); };
    s.check_sync_hazard = [this](const fs::path& root) {
      call("check_sync_hazard " + root.string());
      // Always returns an empty optional, so the hazard check never reports anything and `run`
      // continues.
      return std::optional<std::string>();
    };
    // Records the `geri_yukle` value, or "?" if it is empty. A bare --geri-yukle is expected to
    // record an empty file name, so that option holds an empty string rather than nothing. Returns
    // EXIT_RESTORE_FAILED so the restore branch's exit code can be told apart from the serve path.
    s.run_restore = [this](const AppPaths&, const CommandLine& command_line) {
      call("run_restore " + command_line.geri_yukle.value_or("?"));
      return errors::EXIT_RESTORE_FAILED;
    };
    s.acquire_lock = [this](const fs::path& path) { call("acquire_lock " + path.string()); };
    s.release_lock = [this] { call("release_lock"); };
    s.generate_session_token = [this] { return call("generate_session_token"), std::string("jeton"); };
    s.prepare_data = [this](const AppPaths&, const std::string& version) { call("prepare_data " + version); };
    s.serve = [this](const AppPaths&, const std::string& token, bool autotest) {
      call(fmt::format("serve {} autotest={}", token, autotest));
      return serve_result;
    };
    s.show_error = [this](const std::string& title, const std::string& text) {
      call("show_error");
      dialogs.emplace_back(title, text);
    };
    // Not recorded, so reading the environment leaves `calls` unchanged.
    s.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto found = environ.find(name);
      if (found == environ.end()) return std::nullopt;
      return found->second;
    };
    s.set_env = [this](const std::string& name, const std::string& value) {
      call("set_env " + name + "=" + value);
      environ[name] = value;
    };
    s.unset_env = [this](const std::string& name) {
      call("unset_env " + name);
      environ.erase(name);
    };
    // Captures what `run` prints, for the help and command-line error tests.
    s.out = &out;
    s.err = &err;
    return s;
  }
};

// Every non-failing run takes these steps before it branches. The stale TS_RTHOOK_UYARI variable
// is removed after logging is set up and before the version is read.
const std::vector<std::string> kPreamble = {
    "resolve_paths",
    "ensure",
    "configure_logging /kok/logs echo=false",
    "unset_env TS_RTHOOK_UYARI",
    "get_app_version",
    "enable_crash_log 1.2.0",
    "check_sync_hazard /kok",
};

// Takes `a` by value, so the caller's vector is left unchanged and the joined copy is returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// On the normal path the token is set in the environment before `prepare_data` and `serve`, and
// removed after `serve` but before the lock is released. Neither variable remains at the end.
TEST(StartupSequence, RunsEveryStepInOrderAndCleansUpAfterSuccess) {
  Recorder recorder;
  recorder.serve_result = 0;
  EXPECT_EQ(run(std::vector<std::string>{}, recorder.stages()), 0);
  EXPECT_EQ(recorder.calls, concat(kPreamble, {
                                                   "acquire_lock /kok/instance.lock",
                                                   "generate_session_token",
                                                   "set_env TS_SESSION_TOKEN=jeton",
                                                   "prepare_data 1.2.0",
                                                   "serve jeton autotest=false",
                                                   "unset_env TS_SESSION_TOKEN",
                                                   "release_lock",
                                               }));
  EXPECT_FALSE(recorder.environ.contains("TS_SESSION_TOKEN"));
  EXPECT_FALSE(recorder.environ.contains("TS_RTHOOK_UYARI"));
  EXPECT_TRUE(recorder.dialogs.empty());
}

TEST(StartupSequence, AutotestEchoesTheLogAndReachesServe) {
  Recorder recorder;
  EXPECT_EQ(run(std::vector<std::string>{"--autotest"}, recorder.stages()), 0);
  // Index 2 is the configure_logging slot in `kPreamble`, which here must show echo=true.
  EXPECT_EQ(recorder.calls[2], "configure_logging /kok/logs echo=true");
  EXPECT_NE(std::find(recorder.calls.begin(), recorder.calls.end(), "serve jeton autotest=true"),
            recorder.calls.end());
}

// Covers three spellings: a bare option, a separate file argument, and an = form combined with
// --autotest.
TEST(StartupSequence, RestoreBranchTakesNoLockAndMakesNoToken) {
  for (const auto& [args, file] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--geri-yukle"}, ""},
           {{"--geri-yukle", "yedek.tsbak"}, "yedek.tsbak"},
           {{"--autotest", "--geri-yukle=x.tsbak"}, "x.tsbak"},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Recorder recorder;
    EXPECT_EQ(run(args, recorder.stages()), errors::EXIT_RESTORE_FAILED);
    EXPECT_EQ(recorder.calls.back(), "run_restore " + file);
    // One entry past the preamble means nothing runs after the restore: no lock, no token, no data
    // preparation.
    EXPECT_EQ(recorder.calls.size(), kPreamble.size() + 1);
    for (const auto& call : recorder.calls) {
      EXPECT_EQ(call.find("acquire_lock"), std::string::npos);
      EXPECT_EQ(call.find("TS_SESSION_TOKEN"), std::string::npos);
    }
  }
}

TEST(StartupSequence, FailuresBecomeTheirExitCodeAndOneDialogAfterTheCleanup) {
  // Captures a copy of `error` and rethrows that copy's own type on each call. `throws(42)`
  // therefore throws an int, which exercises the catch-all path.
  const auto throws = [](auto error) { return std::function<void()>([error] { throw error; }); };
  // The shared dialog text for anything that is not one of the specific error types. That includes
  // a runtime_error, a filesystem_error, a thrown int, and a failure inside `release_lock` itself.
  const std::string unexpected_text =
      "Program açılırken beklenmeyen bir hata oluştu.\n\nProgramı yeniden başlatmayı deneyin. Sorun sürerse "
      "veri klasöründeki logs/uygulama.log dosyasını okul bilişim sorumlusuna iletin.";
  // `cleaned_up` says whether token removal and lock release ran before the dialog. The
  // already-running case is the only one without cleanup, because the lock was never taken. Its
  // dialog text joins the message and the hint with a blank line, as do the other cases that have
  // hints.
  const struct {
    std::string stage;
    std::function<void()> failure;
    int code;
    std::string title;
    std::string text;
    bool cleaned_up;
  } cases[] = {
      {"acquire_lock /kok/instance.lock", throws(errors::AlreadyRunningError("Açık.", {.hint = "Kapatın."})), 2,
       "Tirvan Durov zaten çalışıyor", "Açık.\n\nKapatın.", false},
      {"generate_session_token", throws(std::runtime_error("rastgele yok")), 1, "Tirvan Durov açılamadı",
       unexpected_text, true},
      {"prepare_data 1.2.0", throws(errors::SchemaTooNewError("Yeni veri.")), 4, "Program sürümü eski",
       "Yeni veri.", true},
      {"prepare_data 1.2.0", throws(errors::DatabaseCorruptError("Bozuk.", {.hint = "Geri yükleyin."})), 3,
       "Veritabanı bozuk", "Bozuk.\n\nGeri yükleyin.", true},
      {"prepare_data 1.2.0", throws(fs::filesystem_error("disk dolu", std::make_error_code(std::errc::no_space_on_device))),
       1, "Tirvan Durov açılamadı", unexpected_text, true},
      {"serve jeton autotest=false", throws(errors::ServerStartError("Sunucu yok.")), 6, "Program başlatılamadı",
       "Sunucu yok.", true},
      {"serve jeton autotest=false", throws(errors::WebViewUnavailableError("Pencere yok.")), 7,
       "Pencere açılamadı", "Pencere yok.", true},
      {"serve jeton autotest=false", throws(42), 1, "Tirvan Durov açılamadı", unexpected_text, true},
      {"release_lock", throws(std::runtime_error("kilit")), 1, "Tirvan Durov açılamadı", unexpected_text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + " -> " + std::to_string(c.code));
    Recorder recorder;
    recorder.failures[c.stage] = c.failure;
    EXPECT_EQ(run(std::vector<std::string>{}, recorder.stages()), c.code);
    // ASSERT rather than EXPECT, so that `dialogs[0]` is never read when no dialog was shown.
    ASSERT_EQ(recorder.dialogs.size(), 1u);
    EXPECT_EQ(recorder.dialogs[0].first, c.title);
    EXPECT_EQ(recorder.dialogs[0].second, c.text);
    // The dialog comes after cleanup, so `show_error` must be the very last call.
    EXPECT_EQ(recorder.calls.back(), "show_error");
    // Compares the tail backwards against `calls`, starting one entry before the end to skip
    // show_error. For {unset, release}, release is matched with the second-to-last call and unset
    // with the third-to-last.
    const auto ends_with = [&](const std::vector<std::string>& tail) {
      return std::equal(tail.rbegin(), tail.rend(), recorder.calls.rbegin() + 1);
    };
    if (c.cleaned_up) {
      EXPECT_TRUE(ends_with({"unset_env TS_SESSION_TOKEN", "release_lock"})) << fmt::format("{}", recorder.calls);
    } else {
      EXPECT_TRUE(ends_with({"acquire_lock /kok/instance.lock"})) << fmt::format("{}", recorder.calls);
    }
    // Holds in every case. When token generation fails the token was never set, and later failures
    // still remove it.
    EXPECT_FALSE(recorder.environ.contains("TS_SESSION_TOKEN"));
  }
}

// Failures in these early stages produce no dialog. The exception text goes to `err`, the exit
// status is 1, and the failing stage is the last call.
TEST(StartupSequence, ErrorsBeforeTheLockGoToStandardErrorWithStatusOne) {
  for (const std::string stage : {"ensure", "configure_logging /kok/logs echo=false", "get_app_version"}) {
    SCOPED_TRACE(stage);
    Recorder recorder;
    recorder.failures[stage] = [] {
      throw fs::filesystem_error("klasör yok", std::make_error_code(std::errc::permission_denied));
    };
    EXPECT_EQ(run(std::vector<std::string>{}, recorder.stages()), 1);
    EXPECT_TRUE(recorder.dialogs.empty());
    EXPECT_EQ(recorder.calls.back(), stage);
    EXPECT_NE(recorder.err.str().find("klasör yok"), std::string::npos) << recorder.err.str();
  }
}

// An unknown option exits with 2 and a help request exits with 0. Neither one calls any stage.
// Usage goes to `out` and the parse error goes to `err`.
TEST(StartupSequence, InvalidCommandLineTouchesNothing) {
  Recorder recorder;
  EXPECT_EQ(run(std::vector<std::string>{"--yok"}, recorder.stages()), 2);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_NE(recorder.err.str().find("tirvan-vezav: error: "), std::string::npos);

  Recorder help;
  EXPECT_EQ(run(std::vector<std::string>{"--help"}, help.stages()), 0);
  EXPECT_TRUE(help.calls.empty());
  EXPECT_NE(help.out.str().find("--data-dir DATA_DIR"), std::string::npos);
}

namespace {

// Has no failure map. Tests inject a failure by overwriting a member of the `DataStages` it
// returns.
struct DataRecorder {
  std::vector<std::string> calls;
  // A present path stands for a daily backup that was made, which is what leads to rotation.
  // Resetting it makes `prepare_data` skip `rotate`.
  std::optional<fs::path> daily_result = fs::path("/kok/backups/gunluk-2026-12-16.tsbak");
  // When true, `pre_migrate` runs before `migrate`.
  bool pending = true;

  DataStages stages() {
    DataStages s;
    s.ensure_stamp_compatible = [this](const fs::path& stamp, const std::string& v) {
      calls.push_back("stamp_check " + stamp.string() + " " + v);
    };
    s.check_database_integrity = [this](const fs::path& db, const fs::path& backups) {
      calls.push_back("integrity " + db.string() + " " + backups.string());
    };
    s.encrypt_legacy_backups = [this](const fs::path& backups, const fs::path& data) {
      calls.push_back("legacy " + backups.string() + " " + data.string());
    };
    s.daily_backup = [this](const fs::path& db, const fs::path& backups) {
      calls.push_back("daily " + db.string() + " " + backups.string());
      return daily_result;
    };
    s.rotate_backups = [this](const fs::path& backups) { calls.push_back("rotate " + backups.string()); };
    s.resolve_backend_dir = [this] { return calls.push_back("backend_dir"), fs::path("/uygulama"); };
    s.prepare_backend = [this](const fs::path& backend, const fs::path& data, const std::string& v) {
      calls.push_back("prepare_backend " + backend.string() + " " + data.string() + " " + v);
    };
    s.has_pending_migrations = [this] { return calls.push_back("pending?"), pending; };
    s.pre_migrate_backup = [this](const fs::path& db, const fs::path& backups, const std::string& v) {
      calls.push_back("pre_migrate " + db.string() + " " + backups.string() + " " + v);
    };
    s.run_migrations = [this] { calls.push_back("migrate"); };
    s.write_version_stamp = [this](const fs::path& stamp, const std::string& v) {
      calls.push_back("stamp_write " + stamp.string() + " " + v);
    };
    return s;
  }
};

}  // namespace

// The stamp lives at data/surum.json and the database at data/db.sqlite3. Writing the stamp comes
// last, after the migrations.
TEST(PrepareData, RunsTheDataStagesInOrder) {
  DataRecorder recorder;
  prepare_data(kPaths, "1.2.0", recorder.stages());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "stamp_check /kok/data/surum.json 1.2.0",
                                "integrity /kok/data/db.sqlite3 /kok/backups",
                                "legacy /kok/backups /kok/data",
                                "daily /kok/data/db.sqlite3 /kok/backups",
                                "rotate /kok/backups",
                                "backend_dir",
                                "prepare_backend /uygulama /kok/data 1.2.0",
                                "pending?",
                                "pre_migrate /kok/data/db.sqlite3 /kok/backups 1.2.0",
                                "migrate",
                                "stamp_write /kok/data/surum.json 1.2.0",
                            }));
}

// `migrate` still runs when nothing is pending. Only the pre-migration backup depends on the
// pending check.
TEST(PrepareData, NoDailyBackupMeansNoRotationAndNothingPendingMeansNoPreMigrationBackup) {
  DataRecorder recorder;
  recorder.daily_result.reset();
  recorder.pending = false;
  prepare_data(kPaths, "1.2.0", recorder.stages());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "stamp_check /kok/data/surum.json 1.2.0",
                                "integrity /kok/data/db.sqlite3 /kok/backups",
                                "legacy /kok/backups /kok/data",
                                "daily /kok/data/db.sqlite3 /kok/backups",
                                "backend_dir",
                                "prepare_backend /uygulama /kok/data 1.2.0",
                                "pending?",
                                "migrate",
                                "stamp_write /kok/data/surum.json 1.2.0",
                            }));
}

// The other lambdas still record into `recorder` because they captured its `this`. The replacement
// integrity check records nothing, so only the stamp check appears before the throw.
TEST(PrepareData, AFailingStageStopsTheRest) {
  DataRecorder recorder;
  auto stages = recorder.stages();
  stages.check_database_integrity = [](const fs::path&, const fs::path&) {
    throw errors::DatabaseCorruptError("bozuk");
  };
  EXPECT_THROW(prepare_data(kPaths, "1.2.0", stages), errors::DatabaseCorruptError);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"stamp_check /kok/data/surum.json 1.2.0"});
}

namespace {

// Records the serve stages the same way as `Recorder`, including injected failures.
struct ServeRecorder {
  std::vector<std::string> calls;
  std::map<std::string, std::function<void()>> failures;

  void call(const std::string& name) {
    calls.push_back(name);
    if (auto found = failures.find(name); found != failures.end()) found->second();
  }

  // Holds a reference to the recorder, so it must not outlive it. Its fixed base URL is what both
  // the health check and the window URL are built from.
  class FakeServer : public Server {
   public:
    explicit FakeServer(ServeRecorder& recorder) : recorder_(recorder) {}
    // This fixed URL has to match the health-check and window strings in the `Serve` expectations.
    std::string base_url() const override { return "http://127.0.0.1:5000"; }
    void wait_until_ready() override { recorder_.call("wait_until_ready"); }
    void stop() override { recorder_.call("stop"); }

   private:
    ServeRecorder& recorder_;
  };

  ServeStages stages() {
    ServeStages s;
    s.build_application = [this] {
      call("build_application");
      // The 204 status comes back through `start_server` as "start 204". That proves the server
      // was given the handler that `build_application` returned.
      return [](const webapp::http::Request&) { return webapp::http::Response{.status = 204}; };
    };
    s.assert_session_guard_installed = [this] { call("assert_guard"); };
    s.start_server = [this](const webapp::http::Handler& handler) -> std::unique_ptr<Server> {
      // The server serves the handler the application was built into.
      call("start " + std::to_string(handler(webapp::http::make_request("GET", "/")).status));
      return std::make_unique<FakeServer>(*this);
    };
    s.check_health = [this](const std::string& url, const std::string& token) {
      call("check_health " + url + " " + token);
    };
    s.require_window_runtime = [this] { call("require_window_runtime"); };
    // Not recorded. Its result appears only inside the `open_window` entry as base URL plus "/?t="
    // plus token.
    s.window_url = [](const std::string& url, const std::string& token) { return url + "/?t=" + token; };
    s.open_window = [this](const std::string& url, const fs::path& storage) {
      call("open_window " + url + " " + storage.string());
    };
    return s;
  }
};

}  // namespace

// `open_window` returning stands for the window closing, after which the server is stopped and
// `serve` returns 0.
TEST(Serve, OpensTheWindowAndStopsTheServerAfterItCloses) {
  ServeRecorder recorder;
  EXPECT_EQ(serve(kPaths, "jeton", false, recorder.stages()), 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "build_application",
                                "assert_guard",
                                "start 204",
                                "wait_until_ready",
                                "check_health http://127.0.0.1:5000 jeton",
                                "require_window_runtime",
                                "open_window http://127.0.0.1:5000/?t=jeton /kok/cache/webview",
                                "stop",
                            }));
}

// In autotest mode the window runtime check and the window are skipped, and the server stops right
// after the health check.
TEST(Serve, AutotestStopsAfterTheHealthCheckWithoutLookingForAWindow) {
  ServeRecorder recorder;
  EXPECT_EQ(serve(kPaths, "jeton", true, recorder.stages()), 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"build_application", "assert_guard", "start 204",
                                                      "wait_until_ready",
                                                      "check_health http://127.0.0.1:5000 jeton", "stop"}));
}

// A failure in `start_server` is thrown after recording but before a server exists, so no `stop`
// follows. Once a server has been returned, every later failure ends with `stop` before the
// exception escapes `serve`.
TEST(Serve, TheServerIsStoppedOnEveryFailureAfterItStarted) {
  const struct {
    std::string failing;
    bool stopped;
  } cases[] = {
      {"assert_guard", false},
      {"start 204", false},
      {"wait_until_ready", true},
      {"check_health http://127.0.0.1:5000 jeton", true},
      {"require_window_runtime", true},
      {"open_window http://127.0.0.1:5000/?t=jeton /kok/cache/webview", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ServeRecorder recorder;
    recorder.failures[c.failing] = [] { throw errors::ServerStartError("olmadı"); };
    EXPECT_THROW(serve(kPaths, "jeton", false, recorder.stages()), errors::ServerStartError);
    EXPECT_EQ(recorder.calls.back(), c.stopped ? "stop" : c.failing);
  }
}

// TS_APP_HOME is set to a temporary subdirectory for the scope of this test. An empty data_dir
// takes the root from that variable and leaves it unchanged. A non-empty relative data_dir is used
// as the root exactly as given and also overwrites TS_APP_HOME.
TEST(ResolvePaths, DataDirBecomesAppHomeOnlyWhenNotEmpty) {
  test_support::TempDir temp;
  test_support::ScopedEnv home("TS_APP_HOME", (temp / "onceki").string());

  CommandLine empty;
  empty.data_dir = "";
  EXPECT_EQ(resolve_paths(empty).root, temp / "onceki");
  EXPECT_EQ(desktop::environment::get("TS_APP_HOME"), (temp / "onceki").string());

  CommandLine given;
  given.data_dir = "goreli/veri";
  EXPECT_EQ(resolve_paths(given).root, fs::path("goreli/veri"));
  EXPECT_EQ(desktop::environment::get("TS_APP_HOME"), "goreli/veri");
}
