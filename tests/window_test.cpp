// The window unit: the Windows logic through injected platform, registry, setters and loader; the
// window's steps against a recording toolkit; the plugin's loading and its C entry through a stub
// library that speaks the same entry.
#include "desktop/window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "desktop/environment.hpp"
#include "desktop/logging_setup.hpp"
#include "support/collected_log.hpp"
#include "support/test_support.hpp"

namespace w = desktop::window;
namespace ls = desktop::logging_setup;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// These are the registry subkeys webview2_installed is expected to pass to the reader, compared as
// exact strings, the WOW6432Node one first.
constexpr const char* SUBKEY_WOW = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* SUBKEY = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

using test_support::CollectingHandler;
using test_support::LevelAndMessage;

// The window unit's log lines as "LEVEL message" for the life of a test.
class WindowLog : public ::testing::Test {
 protected:
  // Lowers the window logger to Debug and attaches a collecting handler, so each test sees every
  // line the unit logs as level and message.
  void SetUp() override {
    logger_.set_level(ls::Level::Debug);
    logger_.add_handler(handler_);
  }
  // Detaches the handler and clears the level override, so a later test starts with the logger's
  // default and no leftover handler.
  void TearDown() override {
    logger_.remove_handler(handler_);
    logger_.set_level(std::nullopt);
  }
  // This list grows as the unit logs, so tests remember its size to compare only the lines one
  // step added.
  const std::vector<std::string>& lines() const { return handler_->texts; }

 private:
  ls::Logger& logger_ = ls::get_logger(w::LOGGER_NAME);
  std::shared_ptr<CollectingHandler> handler_ =
      std::make_shared<CollectingHandler>(std::make_shared<LevelAndMessage>());
};

class FakeNative : public w::NativeWindow {
 public:
  // Every setter call is expected to receive this handle, 4242, unless a test replaces it.
  w::NativeHandle value = std::int64_t{4242};
  std::vector<w::Icon> icons;
  w::NativeHandle handle() const override { return value; }
  void set_icon(w::Icon icon) override { icons.push_back(icon); }
};

class FakeWindow : public w::ToolkitWindow {
 public:
  // Engaged by default; tests reset it to model a toolkit window that has no native object.
  std::optional<FakeNative> native_object{FakeNative{}};
  w::NativeWindow* native() override { return native_object ? &*native_object : nullptr; }
};

// A DwmSetter answering from a list, one answer per call, and recording its calls.
struct RecordingSetter {
  // at() throws when the code under test calls more often than answers were given, so an extra
  // call fails the test.
  std::vector<std::int32_t> answers;
  std::vector<std::tuple<std::int64_t, int, bool>> calls;
  w::DwmSetter function() {
    return [this](std::int64_t handle, int attribute, bool dark) {
      calls.emplace_back(handle, attribute, dark);
      // The call is recorded before the answer is picked, so the first call takes answers[0], the
      // second answers[1], and so on.
      return answers.at(calls.size() - 1);
    };
  }
};

}  // namespace

// Only the exact lower-case names win32, windows and win map to edgechromium, and only darwin
// exactly maps to cocoa. Everything else, including the empty name, Win32 and darwin2, falls back
// to qt.
TEST(GuiBackend, FollowsThePlatformName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"win32", "edgechromium"}, {"windows", "edgechromium"}, {"win", "edgechromium"},
      {"darwin", "cocoa"},       {"linux", "qt"},             {"freebsd", "qt"},
      {"", "qt"},                {"Win32", "qt"},             {"darwin2", "qt"},
  };
  for (const auto& [platform, want] : cases) {
    SCOPED_TRACE(platform);
    EXPECT_EQ(w::gui_backend_for(platform), want);
  }
}

TEST(WebView2, ReadsTheThreeLocationsInOrderUntilOneHoldsAVersion) {
  using Values = std::map<std::string, std::string>;  // hive + subkey -> "pv"
  struct Case {
    const char* name;
    Values values;
    bool want;
    size_t reads;
  };
  const std::string hklm_wow = std::string("HKLM") + SUBKEY_WOW;
  const std::string hklm = std::string("HKLM") + SUBKEY;
  const std::string hkcu = std::string("HKCU") + SUBKEY;
  const std::vector<Case> cases = {
      {"none anywhere", {}, false, 3},
      {"the first", {{hklm_wow, "120.0.2210.91"}}, true, 1},
      {"the first not installed, the third real", {{hklm_wow, "0.0.0.0"}, {hkcu, "119.0.1"}}, true, 3},
      {"blanks only do not count", {{hklm, "   "}}, false, 3},
      {"empty and zero after trimming", {{hklm_wow, ""}, {hklm, " \t0.0.0.0 "}}, false, 3},
      {"trimmed real version in the second", {{hklm, "  118.0.1 \n"}}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, std::string, std::string>> reads;
    // Records every read and answers from the case's map, keyed by hive plus subkey. A missing key
    // answers nullopt.
    const auto reader = [&](const std::string& hive, const std::string& subkey,
                            const std::string& value) -> std::optional<std::string> {
      reads.emplace_back(hive, subkey, value);
      const auto found = c.values.find(hive + subkey);
      if (found == c.values.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(w::webview2_installed(reader), c.want);
    const std::vector<std::tuple<std::string, std::string, std::string>> order = {
        {"HKLM", SUBKEY_WOW, "pv"}, {"HKLM", SUBKEY, "pv"}, {"HKCU", SUBKEY, "pv"}};
    // The recorded reads must equal exactly the first c.reads entries of the fixed order. This
    // checks both the order and that no read follows a hit.
    EXPECT_EQ(reads, std::vector(order.begin(), order.begin() + static_cast<long>(c.reads)));
  }
}

// Uses the built-in reader; on a system without the registry it finds nothing.
TEST(WebView2, TheDefaultReaderFindsNothingOffWindows) { EXPECT_FALSE(w::webview2_installed()); }

TEST(WindowRuntime, IsRequiredOnlyOnWindows) {
  // Counts registry reads, to prove the platform check comes before any lookup.
  int reads = 0;
  const auto absent = [&](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
    ++reads;
    return std::nullopt;
  };
  for (const char* platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    EXPECT_NO_THROW(w::require_window_runtime({.platform = platform, .registry_reader = absent}));
  }
  EXPECT_EQ(reads, 0) << "no registry off Windows";

  EXPECT_NO_THROW(w::require_window_runtime(
      {.platform = "win32", .registry_reader = [](const std::string&, const std::string&, const std::string&) {
         return std::optional<std::string>("120.0.1");
       }}));

  // The error type, exit code 7, title and full user-facing text are all pinned, so any change of
  // wording must be made here as well.
  try {
    w::require_window_runtime({.platform = "win32", .registry_reader = absent});
    FAIL() << "no runtime, no error";
  } catch (const desktop::errors::WebViewUnavailableError& error) {
    EXPECT_EQ(error.exit_code(), 7);
    EXPECT_EQ(error.title(), "Pencere açılamadı");
    EXPECT_EQ(error.full_message(),
              "Pencere açılamadı: Microsoft Edge WebView2 Çalışma Zamanı bulunamadı.\n\n"
              "Programın kurulum klasöründeki 'MicrosoftEdgeWebView2Setup.exe' dosyasını çalıştırıp WebView2'yi "
              "kurun, sonra programı yeniden açın. Kurulum yetkiniz yoksa okul bilişim sorumlusundan 'WebView2 "
              "Runtime' kurulumunu isteyin.");
  }
}

using AppId = WindowLog;

// A result of 0 is success and any other HRESULT is a quiet false. Only an exception from the call
// itself is logged as a warning. In every case the call returns instead of throwing, so the start
// can continue.
TEST_F(AppId, IsSetOnWindowsAndAFailureNeverStopsTheStart) {
  struct Case {
    const char* name;
    std::string platform;
    std::function<std::int32_t()> answer;  // empty: the default setter
    bool want;
    bool called;
    std::vector<std::string> log;
  };
  const auto fails = [] () -> std::int32_t {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "yok");
  };
  const std::vector<Case> cases = {
      {"off Windows", "linux", [] { return 0; }, false, false, {}},
      {"S_OK", "win32", [] { return 0; }, true, true, {}},
      {"an error HRESULT: no warning", "win32", [] { return static_cast<std::int32_t>(0x80004005u); }, false, true, {}},
      {"the call cannot be made", "win32", fails, false, true, {"WARNING Windows uygulama kimliği atanamadı."}},
  };
  // Marks where the previous case's log lines end, so each case compares only the lines it added.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    const auto setter = [&](const std::string& id) {
      ids.push_back(id);
      return c.answer();
    };
    EXPECT_EQ(w::set_windows_app_id({.platform = c.platform, .setter = setter}), c.want);
    // The setter is asked for the one fixed application id, and only on win32.
    EXPECT_EQ(ids, c.called ? std::vector<std::string>{"TirvanVezav.Desktop"} : std::vector<std::string>{});
    EXPECT_EQ(std::vector(lines().begin() + static_cast<long>(seen), lines().end()), c.log);
    seen = lines().size();
  }
  // This system has no such function: the default setter cannot be called.
  EXPECT_FALSE(w::set_windows_app_id({.platform = "win32"}));
  // The default setter failing gives the same warning as an injected setter that throws.
  EXPECT_EQ(lines().back(), "WARNING Windows uygulama kimliği atanamadı.");
}

// A missing native object gives nullopt. Otherwise an empty handle is nullopt, an integer passes
// through unchanged, and a pointer becomes its address as a 64-bit number.
TEST(NativeHandle, IsANumberFromAPointerOrAnInteger) {
  FakeWindow without;
  without.native_object.reset();
  EXPECT_EQ(w::native_window_handle(without), std::nullopt);

  int object = 0;
  const std::vector<std::pair<w::NativeHandle, std::optional<std::int64_t>>> cases = {
      {std::monostate{}, std::nullopt},
      {std::int64_t{0x1234}, 0x1234},
      {static_cast<void*>(&object), static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&object))},
  };
  for (const auto& [handle, want] : cases) {
    FakeWindow window;
    window.native_object->value = handle;
    EXPECT_EQ(w::native_window_handle(window), want);
  }
}

TEST(TitleBarTheme, TriesAttributeTwentyThenNineteen) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> answers;
    bool want;
    std::vector<int> attributes;
  };
  // answers feed the setter in order. Attribute 20 is tried first, and 19 only when 20 returns
  // nonzero. The result is true when either returns 0; for example, 0x80070057 then 0 gives true
  // with both attributes tried.
  const std::vector<Case> cases = {
      {"accepted at once", {0}, true, {20}},
      {"older Windows 10", {static_cast<std::int32_t>(0x80070057u), 0}, true, {20, 19}},
      {"neither", {1, 1}, false, {20, 19}},
  };
  // Every case runs for both dark and light, checking that the flag reaches each call unchanged
  // along with handle 4242.
  for (const bool dark : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} dark={}", c.name, dark));
      FakeWindow window;
      RecordingSetter setter{c.answers, {}};
      EXPECT_EQ(w::set_windows_titlebar_theme(window, dark, {.platform = "win32", .setter = setter.function()}),
                c.want);
      std::vector<std::tuple<std::int64_t, int, bool>> want;
      for (const int attribute : c.attributes) want.emplace_back(4242, attribute, dark);
      EXPECT_EQ(setter.calls, want);
    }
  }
}

// Three separate reasons to skip: a platform other than win32, no native object, and a native
// object with an empty handle. None of them may reach the setter.
TEST(TitleBarTheme, IsNotAttemptedOffWindowsOrWithoutAHandle) {
  RecordingSetter setter{{0}, {}};
  FakeWindow window;
  EXPECT_FALSE(w::set_windows_titlebar_theme(window, true, {.platform = "linux", .setter = setter.function()}));
  FakeWindow no_native;
  no_native.native_object.reset();
  EXPECT_FALSE(w::set_windows_titlebar_theme(no_native, true, {.platform = "win32", .setter = setter.function()}));
  FakeWindow no_handle;
  no_handle.native_object->value = std::monostate{};
  EXPECT_FALSE(w::set_windows_titlebar_theme(no_handle, true, {.platform = "win32", .setter = setter.function()}));
  EXPECT_TRUE(setter.calls.empty());
}

// A resource root with the icon where a case puts it, and a loader that records what it loads.
class WindowIcon : public WindowLog {
 protected:
  // The icon is looked for first directly under the resource root, then under packaging/ikonlar,
  // with the same file name in both places.
  fs::path root() const { return temp_ / "kaynak"; }
  fs::path in_root() const { return root() / "tirvan-vezav.ico"; }
  fs::path in_packaging() const { return root() / "packaging" / "ikonlar" / "tirvan-vezav.ico"; }
  void put(const fs::path& path) const { test_support::write_file(path, "ikon"); }

  std::vector<fs::path> loaded;
  w::IconLoader loader() {
    return [this](const fs::path& path) {
      loaded.push_back(path);
      return w::Icon{99};
    };
  }
  // Each call builds a fresh loader bound to this fixture, so every load attempt lands in loaded.
  w::IconOptions options() { return {.platform = "win32", .icon_loader = loader(), .resource_root = root()}; }

 private:
  TempDir temp_;
};

TEST_F(WindowIcon, IsTakenFromTheResourceRootThenFromPackaging) {
  struct Case {
    const char* name;
    bool root_icon;
    bool packaging_icon;
    std::optional<int> want;  // 0: the root's, 1: packaging's
  };
  const std::vector<Case> cases = {
      {"both: the root's", true, true, 0},
      {"only in packaging/ikonlar", false, true, 1},
      {"nowhere", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is wiped before each case, so an icon written by an earlier case cannot be found.
    fs::remove_all(root());
    if (c.root_icon) put(in_root());
    if (c.packaging_icon) put(in_packaging());
    loaded.clear();
    FakeWindow window;
    // Success means an icon was found, loaded exactly once from the expected place and handed to
    // the native window. When none exists the loader is never called, and no case logs anything.
    EXPECT_EQ(w::set_windows_window_icon(window, options()), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(loaded, std::vector<fs::path>{*c.want == 0 ? in_root() : in_packaging()});
      EXPECT_EQ(window.native_object->icons, std::vector<w::Icon>{99});
    } else {
      EXPECT_TRUE(loaded.empty());
    }
  }
  EXPECT_TRUE(lines().empty());
}

// With icon_path set, only that path is tried: the icon present in the root is ignored while the
// given file is missing.
TEST_F(WindowIcon, AGivenPathHasNoFallback) {
  put(in_root());
  FakeWindow window;
  auto given = options();
  given.icon_path = root() / "baska.ico";
  EXPECT_FALSE(w::set_windows_window_icon(window, given));
  EXPECT_TRUE(loaded.empty());
  put(root() / "baska.ico");
  EXPECT_TRUE(w::set_windows_window_icon(window, given));
  EXPECT_EQ(loaded, std::vector<fs::path>{root() / "baska.ico"});
}

// A loader that throws is caught and turned into one warning line and a false result.
TEST_F(WindowIcon, AFailingLoaderOrPropertyIsAWarning) {
  put(in_root());
  FakeWindow window;
  auto failing = options();
  failing.icon_loader = [](const fs::path&) -> w::Icon {
    throw std::system_error(std::make_error_code(std::errc::io_error), "LoadImageW");
  };
  EXPECT_FALSE(w::set_windows_window_icon(window, failing));
  EXPECT_EQ(lines(), std::vector<std::string>{"WARNING Windows pencere ikonu uygulanamadı."});

  // Off Windows, and without a native object, nothing is tried.
  auto elsewhere = options();
  // Off win32, and then with no native object, the function returns false before the loader is
  // ever called.
  elsewhere.platform = "linux";
  EXPECT_FALSE(w::set_windows_window_icon(window, elsewhere));
  window.native_object.reset();
  EXPECT_FALSE(w::set_windows_window_icon(window, options()));
  EXPECT_TRUE(loaded.empty());
}

using Bridge = WindowIcon;

// Before bind_window there is no window, so set_titlebar_theme answers false without touching the
// icon or the setter.
TEST_F(Bridge, AnswersFalseBeforeItIsBound) {
  put(in_root());
  RecordingSetter setter{{0}, {}};
  w::TitleBarApi api({.platform = "win32", .icon = options(), .setter = setter.function()});
  EXPECT_FALSE(api.set_titlebar_theme(true));
  EXPECT_TRUE(loaded.empty()) << "no icon attempt";
  EXPECT_TRUE(setter.calls.empty());
}

// The answers 0, 0, 1, 0 cover four setter calls across three theme calls: the third gets 1 for
// attribute 20 and then 0 for 19.
TEST_F(Bridge, AppliesTheIconOnceAndRetriesAFailedAttempt) {
  RecordingSetter setter{{0, 0, 1, 0}, {}};
  w::TitleBarApi api({.platform = "win32", .icon = options(), .setter = setter.function()});
  FakeWindow window;
  api.bind_window(window);

  // The first theme call finds no icon on disk, yet the title bar is still set, and the icon stays
  // pending for a later call.
  EXPECT_TRUE(api.set_titlebar_theme(true)) << "the title bar does not wait for the icon";
  EXPECT_TRUE(loaded.empty()) << "no icon yet";
  // With the icon now in packaging/ikonlar, the next theme call loads it; after that success it is
  // not loaded again.
  put(in_packaging());
  EXPECT_TRUE(api.set_titlebar_theme(false));
  EXPECT_EQ(loaded, std::vector<fs::path>{in_packaging()}) << "tried again on the next call";
  EXPECT_TRUE(api.set_titlebar_theme(true)) << "20 refused, 19 accepted";
  EXPECT_EQ(loaded.size(), 1u) << "applied once, never again";
  EXPECT_EQ(window.native_object->icons, std::vector<w::Icon>{99});
  // The setter calls line up with the answers: the first two succeed at 20, and the third is
  // refused at 20 and accepted at 19.
  EXPECT_EQ(setter.calls, (std::vector<std::tuple<std::int64_t, int, bool>>{
                              {4242, 20, true}, {4242, 20, false}, {4242, 20, true}, {4242, 19, true}}));
}

// A setter that throws is caught inside set_titlebar_theme, giving false and exactly one warning
// line.
TEST_F(Bridge, AnOperatingSystemErrorIsAWarningAndFalse) {
  put(in_root());
  w::TitleBarApi api({.platform = "win32",
                      .icon = options(),
                      .setter = [](std::int64_t, int, bool) -> std::int32_t {
                        throw std::system_error(std::make_error_code(std::errc::permission_denied), "Dwm");
                      }});
  FakeWindow window;
  api.bind_window(window);
  EXPECT_FALSE(api.set_titlebar_theme(true));
  EXPECT_EQ(lines(), std::vector<std::string>{"WARNING Windows başlık çubuğu teması uygulanamadı."});
}

// Off Windows nothing is attempted, even when the bridge is bound and an icon is on disk.
TEST_F(Bridge, AnswersFalseOffWindows) {
  put(in_root());
  RecordingSetter setter{{0}, {}};
  w::TitleBarApi api({.platform = "linux", .icon = options(), .setter = setter.function()});
  FakeWindow window;
  api.bind_window(window);
  EXPECT_FALSE(api.set_titlebar_theme(true));
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(setter.calls.empty());
}

namespace {

// Records what the window asks of its toolkit, in order.
class RecordingToolkit : public w::Toolkit {
 public:
  // This refers to the test's own list, which the importer and the app-id setter also write to, so
  // every step lands in one ordered record.
  std::vector<std::string>& calls;
  FakeWindow window;
  w::WindowSettings window_settings;
  w::LoopSettings loop_settings;
  w::TitleBarApi* bridge = nullptr;  // valid while start() runs
  bool storage_existed_at_start = false;
  std::function<void()> on_start;

  explicit RecordingToolkit(std::vector<std::string>& calls) : calls(calls) {}
  void allow_downloads() override { calls.push_back("allow_downloads"); }
  // Keeps the settings and the bridge pointer for inspection after open_window returns, and hands
  // back its own FakeWindow.
  w::ToolkitWindow& create_window(const w::WindowSettings& settings, w::TitleBarApi& api) override {
    calls.push_back("create_window");
    window_settings = settings;
    bridge = &api;
    return window;
  }
  void start(const w::LoopSettings& settings) override {
    calls.push_back("start");
    loop_settings = settings;
    // Checked inside start, so the test knows the storage folder existed before the loop began,
    // not just afterwards.
    storage_existed_at_start = fs::is_directory(settings.storage_path);
    // Runs test code while the loop would be running; a throw here reaches open_window the way a
    // failing engine would.
    if (on_start) on_start();
  }
};

}  // namespace

using OpenWindow = WindowLog;

TEST_F(OpenWindow, RunsItsStepsInOrder) {
  // One platform that maps to qt and one that maps to edgechromium. This checks that the importer
  // gets the matching backend name and that the app-id step appears only on win32.
  for (const auto& [platform, gui] : std::vector<std::pair<std::string, std::string>>{{"linux", "qt"},
                                                                                      {"win32", "edgechromium"}}) {
    SCOPED_TRACE(platform);
    TempDir temp;
    std::vector<std::string> calls;
    auto toolkit = std::make_shared<RecordingToolkit>(calls);
    std::string bridge_platform;
    toolkit->on_start = [&] {
      // The bridge is bound before the loop starts: a call from the page reaches the window. It
      // lives as long as the loop runs.
      calls.push_back(fmt::format("bridge {}", toolkit->bridge->set_titlebar_theme(true)));
      bridge_platform = toolkit->bridge->platform();
    };
    // Two levels below the temp folder, neither existing yet, to check that open_window creates
    // the parents.
    const fs::path storage = temp / "cache" / "webview";
    // No toolkit is passed, so open_window must get one from the importer, which records the
    // backend it was asked for and returns the recording toolkit.
    w::open_window("http://127.0.0.1:5000/?t=jeton",
                   {.storage_path = storage,
                    .platform = platform,
                    .importer =
                        [&](const std::string& asked) {
                          calls.push_back("import " + asked);
                          return toolkit;
                        },
                    .app_id = {.setter = [&](const std::string& id) {
                      calls.push_back("app_id " + id);
                      return 0;
                    }}});
    const bool windows = platform == "win32";
    std::vector<std::string> want{"import " + gui};
    if (windows) want.push_back("app_id TirvanVezav.Desktop");
    // Off Windows the bridge answers false; on Windows this window's handle has no DWM behind it.
    want.insert(want.end(), {"allow_downloads", "create_window", "start", "bridge false"});
    EXPECT_EQ(calls, want);

    const auto& settings = toolkit->window_settings;
    EXPECT_EQ(settings.title, "Tirvan Durov");
    EXPECT_EQ(settings.url, "http://127.0.0.1:5000/?t=jeton");
    // The window size is fixed by open_window at 1280 by 860, with a minimum of 1024 by 700.
    EXPECT_EQ(std::tie(settings.width, settings.height, settings.min_size.width, settings.min_size.height),
              std::make_tuple(1280, 860, 1024, 700));
    EXPECT_TRUE(settings.text_select);
    EXPECT_EQ(bridge_platform, platform);
    EXPECT_EQ(toolkit->loop_settings.gui, gui);
    EXPECT_FALSE(toolkit->loop_settings.private_mode);
    EXPECT_FALSE(toolkit->loop_settings.debug);
    EXPECT_EQ(toolkit->loop_settings.storage_path, storage);
    EXPECT_TRUE(toolkit->storage_existed_at_start) << "made with its parents";
    // This info line, naming the chosen backend, must appear somewhere among the logged lines.
    EXPECT_NE(std::find(lines().begin(), lines().end(), "INFO Pencere açılıyor (" + gui + ")."), lines().end());
  }
}

// With a toolkit passed in, the importer is never used. An ordinary exception from the loop comes
// out as the same runtime_error, not wrapped in a StartupError.
TEST_F(OpenWindow, AGivenToolkitIsUsedAndItsFailurePassesUnchanged) {
  TempDir temp;
  std::vector<std::string> calls;
  auto toolkit = std::make_shared<RecordingToolkit>(calls);
  toolkit->on_start = [] { throw std::runtime_error("motor çöktü"); };
  bool imported = false;
  try {
    w::open_window("http://127.0.0.1:5000/", {.storage_path = temp / "webview",
                                               .toolkit = toolkit,
                                               .platform = "linux",
                                               .importer = [&](const std::string&) -> std::shared_ptr<w::Toolkit> {
                                                 imported = true;
                                                 return nullptr;
                                               }});
    FAIL() << "the loop's failure must come through";
  } catch (const desktop::errors::StartupError&) {
    FAIL() << "not a startup error: an unexpected failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "motor çöktü");
  }
  EXPECT_FALSE(imported);
}

// An importer that throws ToolkitNotInstalledError becomes a WebViewUnavailableError with exit
// code 7. Its message names the component, and the original error is nested inside it.
TEST_F(OpenWindow, AMissingToolkitIsExitSevenNamingTheComponent) {
  TempDir temp;
  try {
    w::open_window("http://127.0.0.1:5000/", {.storage_path = temp / "webview",
                                               .platform = "linux",
                                               .importer = [](const std::string&) -> std::shared_ptr<w::Toolkit> {
                                                 throw w::ToolkitNotInstalledError("Qt WebEngine", "bulunamadı: /x");
                                               }});
    FAIL() << "no toolkit, no error";
  } catch (const desktop::errors::WebViewUnavailableError& error) {
    EXPECT_EQ(error.exit_code(), 7);
    EXPECT_EQ(error.full_message(),
              "Pencere açılamadı: pencere bileşeni (Qt WebEngine) kurulu değil.\n\n"
              "Kurulum eksik görünüyor; programı yeniden kurun.");
    // The cause stays with it, for the log.
    try {
      // rethrow_if_nested rethrows the stored cause; if nothing is nested, control reaches the
      // next line and the test fails.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const w::ToolkitNotInstalledError& cause) {
      EXPECT_STREQ(cause.what(), "bulunamadı: /x");
    }
  }
  // The storage folder is only made after a toolkit is obtained, so a failed import leaves the
  // disk untouched.
  EXPECT_FALSE(fs::exists(temp / "webview")) << "nothing done before the toolkit is there";
}

// The changes come in a fixed order. Both debugging variables are always removed, and the sandbox
// switch is set to 1 for root only, removed otherwise.
TEST(EngineEnvironment, ClosesTheDeveloperToolsAndOpensTheSandboxOnlyForRoot) {
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Flattens each change to a name and an optional value, so whole lists can be compared; nullopt
  // means the variable is removed.
  const auto flat = [](bool root) {
    Changes out;
    for (const auto& change : w::detail::engine_environment(root)) out.emplace_back(change.name, change.value);
    return out;
  };
  EXPECT_EQ(flat(false), (Changes{{"QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt},
                                  {"QTWEBENGINE_REMOTE_DEBUGGING", std::nullopt},
                                  {"QTWEBENGINE_DISABLE_SANDBOX", std::nullopt}}));
  EXPECT_EQ(flat(true), (Changes{{"QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt},
                                 {"QTWEBENGINE_REMOTE_DEBUGGING", std::nullopt},
                                 {"QTWEBENGINE_DISABLE_SANDBOX", "1"}}));
}

TEST(PluginCandidates, BesideTheProgramThenThePackagedLibraryFolder) {
  TempDir temp;
  // Only the program path, the first member, affects the candidates checked here.
  const desktop::paths::Installation installation{temp / "program" / "tirvan-vezav", temp / "kaynak-agaci"};
  // Without a resources folder beside the program, the only candidate is the backend's library
  // right beside it, with the platform's prefix and extension.
  EXPECT_EQ(w::plugin_candidates("qt", installation, "linux"),
            std::vector<fs::path>{temp / "program" / "libtirvan-vezav-pencere-qt.so"});
  // Once kaynaklar/VERSION exists, a second candidate is added: its lib folder on Linux, or its
  // dll folder on Windows.
  test_support::write_file(temp / "program" / "kaynaklar" / "VERSION", "1.0.0");
  EXPECT_EQ(w::plugin_candidates("qt", installation, "linux"),
            (std::vector<fs::path>{temp / "program" / "libtirvan-vezav-pencere-qt.so",
                                   temp / "program" / "kaynaklar" / "lib" / "libtirvan-vezav-pencere-qt.so"}));
  EXPECT_EQ(w::plugin_candidates("edgechromium", installation, "win32"),
            (std::vector<fs::path>{temp / "program" / "tirvan-vezav-pencere-edgechromium.dll",
                                   temp / "program" / "kaynaklar" / "dll" / "tirvan-vezav-pencere-edgechromium.dll"}));
  // The program's place unknown (no /proc): a bare or relative name would be looked for in the working
  // folder, and dlopen would search the library path for it.
  for (const fs::path& unknown : {fs::path(), fs::path("tirvan-vezav"), fs::path("bin/tirvan-vezav")}) {
    SCOPED_TRACE(unknown.string());
    // An empty program path, a bare name or a relative path each give no candidates at all.
    EXPECT_TRUE(w::plugin_candidates("qt", {unknown, temp / "kaynak-agaci"}, "linux").empty());
  }
}

// An installation in a temp dir; the plugin file is whatever a test puts beside the program.
class PluginLoading : public WindowLog {
 protected:
  // The program sits directly in the temp folder, so plugin() is exactly where the first candidate
  // is looked for.
  desktop::paths::Installation installation() const { return {temp_ / "tirvan-vezav", temp_ / "kaynak-agaci"}; }
  fs::path plugin() const { return temp_ / "libtirvan-vezav-pencere-qt.so"; }
  // TS_WINDOW_PLUGIN_STUB names the stub library; copying it beside the program makes it the only
  // candidate.
  void install_stub() const { fs::copy_file(TS_WINDOW_PLUGIN_STUB, plugin()); }

  // Runs the stubbed plugin through open_window as the program would; the stub does what `mode` says.
  void open_with_stub(const std::string& mode) {
    // ScopedEnv keeps the mode set for the rest of this call, and the importer loads the stub
    // through the same path a real plugin takes.
    test_support::ScopedEnv stub("TS_STUB_PENCERE", mode);
    w::open_window("http://127.0.0.1:5000/?t=jeton",
                   {.storage_path = temp_ / "cache" / "webview",
                    .platform = "linux",
                    .importer = [this](const std::string& gui) {
                      return w::load_plugin_toolkit(gui, {.installation = installation(), .platform = "linux"});
                    }});
  }

  TempDir temp_;
};

TEST_F(PluginLoading, MissingOrUnloadableIsNotInstalled) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string cause;
  };
  // Each cause is checked as a prefix of what(). A missing file names its path, a file that is not
  // a library is followed by the loader's own text, and the stub in surum mode reports interface 2
  // where 1 is expected.
  const std::vector<Case> cases = {
      {"missing", [] {}, "bulunamadı: " + plugin().string()},
      {"not a library", [this] { test_support::write_file(plugin(), "bu bir kitaplık değil"); },
       plugin().string() + " yüklenemedi: "},
      {"another version", [this] { install_stub(); }, plugin().string() + " başka bir sürümün bileşeni (arayüz 2, beklenen 1)"},
  };
  test_support::ScopedEnv version("TS_STUB_PENCERE", "surum");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so each case starts with no plugin file whatever the previous case left.
    fs::remove(plugin());
    c.prepare();
    try {
      w::load_plugin_toolkit("qt", {.installation = installation(), .platform = "linux"});
      FAIL() << "loaded";
    } catch (const w::ToolkitNotInstalledError& error) {
      EXPECT_EQ(error.component(), "Qt WebEngine");
      // rfind starting at position 0 can only match at the start, so this is a starts-with check.
      EXPECT_EQ(std::string(error.what()).rfind(c.cause, 0), 0u) << error.what();
    }
  }
}

TEST_F(PluginLoading, ClearsTheDeveloperToolSwitchesBeforeTheEngineLoads) {
  install_stub();
  const std::string warning =
      "WARNING Program yönetici (root) olarak çalışıyor; pencere motorunun korumalı alanı (sandbox) kapatıldı.";
  // All three variables are set before each load, and load_plugin_toolkit must clear both
  // debugging ones. The sandbox variable survives only for root, which also logs exactly one
  // warning.
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "root" : "a user");
    test_support::ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9222");
    test_support::ScopedEnv remote("QTWEBENGINE_REMOTE_DEBUGGING", "9222");
    test_support::ScopedEnv sandbox("QTWEBENGINE_DISABLE_SANDBOX", "1");
    const size_t before = lines().size();
    w::load_plugin_toolkit("qt", {.installation = installation(), .platform = "linux", .root = root});
    EXPECT_EQ(desktop::environment::get("QTWEBENGINE_CHROMIUM_FLAGS"), std::nullopt);
    EXPECT_EQ(desktop::environment::get("QTWEBENGINE_REMOTE_DEBUGGING"), std::nullopt);
    EXPECT_EQ(desktop::environment::get("QTWEBENGINE_DISABLE_SANDBOX"),
              root ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(std::vector(lines().begin() + static_cast<long>(before), lines().end()),
              root ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

// In kopru mode the stub logs one line describing what its entry received, so the URL, title,
// sizes, flags and profile path must all cross the C entry intact.
TEST_F(PluginLoading, TheEntryGetsTheWindowAndItsBridgeReachesTheShell) {
  install_stub();
  open_with_stub("kopru");
  const std::string want = "INFO cevap=0 url=http://127.0.0.1:5000/?t=jeton baslik=Tirvan Durov boyut=1280x860 "
                           "en-az=1024x700 indirme=1 gizli=0 secilebilir=1 profil=" +
                           (temp_ / "cache" / "webview").string();
  EXPECT_NE(std::find(lines().begin(), lines().end(), want), lines().end()) << fmt::format("{}", lines().size());
}

TEST_F(PluginLoading, TheEntrysFailuresAreUnexpectedWithTheirCause) {
  install_stub();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ekran-yok",
       "Pencere gösterilecek bir ekran bulunamadı: ekran yok (DISPLAY ve WAYLAND_DISPLAY tanımlı değil)."},
      {"hata", "Pencere bileşeni hata verdi: motor başlamadı"},
  };
  // Each failing mode must come out as a runtime_error with exactly this message, not as a
  // StartupError. The last call shows that a normal close returns without an error.
  for (const auto& [mode, message] : cases) {
    SCOPED_TRACE(mode);
    try {
      open_with_stub(mode);
      FAIL() << "returned";
    } catch (const desktop::errors::StartupError&) {
      FAIL() << "an unexpected failure, not a startup error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_NO_THROW(open_with_stub("kapandi"));
}
