#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/errors.hpp"
#include "desktop/paths.hpp"

namespace desktop::window {

namespace fs = std::filesystem;

struct Size {
  int width = 0;
  int height = 0;
};

inline constexpr const char* WINDOW_TITLE = "Tirvan Durov";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 860;
inline constexpr Size WINDOW_MIN_SIZE{1024, 700};
inline constexpr const char* WINDOW_ICON_FILE = "tirvan-vezav.ico";
inline constexpr const char* WINDOW_APP_ID = "TirvanVezav.Desktop";
inline constexpr const char* WEBVIEW2_CLIENT_ID = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* LOGGER_NAME = "tirvan_vezav.window";

// The window component of this build: a plugin per engine, "tirvan-vezav-pencere-<engine>".
inline constexpr const char* PLUGIN_BASE_NAME = "tirvan-vezav-pencere-";

// Takes a hive ("HKLM" or "HKCU"), a subkey and a value name; absent when either cannot be read.
using RegistryReader =
    std::function<std::optional<std::string>(const std::string& hive, const std::string& subkey,
                                             const std::string& value_name)>;
// Takes a native window handle, a window attribute and the dark flag; gives the HRESULT.
using DwmSetter = std::function<std::int32_t(std::int64_t handle, int attribute, bool dark)>;
// Takes the application ID; gives the HRESULT. Throws std::system_error when it cannot be called.
using AppIdSetter = std::function<std::int32_t(const std::string& app_id)>;

// What the toolkit gives as a window's handle: nothing, a pointer-sized handle, or a number.
using NativeHandle = std::variant<std::monostate, void*, std::int64_t>;
// An icon loaded by the platform (HICON on Windows).
using Icon = std::uintptr_t;
// Throws std::system_error (or any error) when the icon cannot be loaded.
using IconLoader = std::function<Icon(const fs::path&)>;

// The window's native object: its handle and its writable icon.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual NativeHandle handle() const = 0;
  virtual void set_icon(Icon icon) = 0;
};

class ToolkitWindow {
 public:
  virtual ~ToolkitWindow() = default;
  // Null while the window has no native object.
  virtual NativeWindow* native() = 0;
};

std::optional<std::int64_t> native_window_handle(ToolkitWindow& window);

bool webview2_installed(const RegistryReader& registry_reader = {});

// "edgechromium" for a name beginning with "win", "cocoa" for "darwin", otherwise "qt".
std::string gui_backend_for(std::string_view platform);

struct RuntimeOptions {
  std::optional<std::string> platform{};  // default: the running platform
  RegistryReader registry_reader{};       // default: the registry itself (absent off Windows)
};

// On Windows: WebViewUnavailableError unless the WebView2 Runtime is installed.
void require_window_runtime(const RuntimeOptions& options = {});

struct AppIdOptions {
  std::optional<std::string> platform{};
  AppIdSetter setter{};  // default: SetCurrentProcessExplicitAppUserModelID
};

bool set_windows_app_id(const AppIdOptions& options = {});

struct IconOptions {
  std::optional<std::string> platform{};
  std::optional<fs::path> icon_path{};      // no fallback when given
  IconLoader icon_loader{};                 // default: the platform's
  std::optional<fs::path> resource_root{};  // default: paths::resource_root()
};

bool set_windows_window_icon(ToolkitWindow& window, const IconOptions& options = {});

struct TitleBarOptions {
  std::optional<std::string> platform{};
  DwmSetter setter{};  // default: DwmSetWindowAttribute
};

bool set_windows_titlebar_theme(ToolkitWindow& window, bool dark, const TitleBarOptions& options = {});

// The bridge the page calls to match the native title bar to its theme; on its first successful
// use it also puts the application icon on the window.
struct TitleBarApiOptions {
  std::optional<std::string> platform{};
  IconOptions icon{};  // its platform is the bridge's
  DwmSetter setter{};
};

class TitleBarApi {
 public:
  using Options = TitleBarApiOptions;
  explicit TitleBarApi(Options options = {});
  void bind_window(ToolkitWindow& window);
  bool set_titlebar_theme(bool dark);
  const std::string& platform() const { return platform_; }

 private:
  std::string platform_;
  Options options_;
  ToolkitWindow* window_ = nullptr;
  bool icon_applied_ = false;
};

struct WindowSettings {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  Size min_size;
  bool text_select = false;
};

struct LoopSettings {
  std::string gui;
  bool private_mode = false;
  fs::path storage_path;
  bool debug = false;
};

// The web-view toolkit as the window needs it.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual void allow_downloads() = 0;
  // The window lives as long as the toolkit.
  virtual ToolkitWindow& create_window(const WindowSettings& settings, TitleBarApi& bridge) = 0;
  // Runs the event loop; returns when the window has been closed.
  virtual void start(const LoopSettings& settings) = 0;
};

// The toolkit is not installed or cannot be loaded; names the component.
class ToolkitNotInstalledError : public std::runtime_error, public errors::TracedError {
 public:
  ToolkitNotInstalledError(std::string component, const std::string& detail);
  const std::string& component() const { return component_; }

 private:
  std::string component_;
};

// Loads the toolkit of an engine ("qt", ...); throws ToolkitNotInstalledError.
using ToolkitImporter = std::function<std::shared_ptr<Toolkit>(const std::string& gui)>;

struct OpenWindowOptions {
  fs::path storage_path;  // required: the engine's profile
  std::string title = WINDOW_TITLE;
  std::shared_ptr<Toolkit> toolkit{};  // used instead of loading one
  std::optional<std::string> platform{};
  ToolkitImporter importer{};  // default: the plugin beside the program
  AppIdOptions app_id{};       // its platform is the window's
};

// Shows the URL in the application window; returns when the user has closed it.
void open_window(const std::string& url, const OpenWindowOptions& options);

// Where the plugin is looked for: beside the executable, then in the packaged layout's library
// folder ("kaynaklar/lib", "kaynaklar\dll" on Windows). Nothing else: no library search path, and no
// candidate at all when the executable's absolute path is unknown.
std::vector<fs::path> plugin_candidates(const std::string& gui,
                                        const paths::Installation& installation = paths::current_installation(),
                                        std::optional<std::string> platform = std::nullopt);

struct PluginLoadOptions {
  std::optional<paths::Installation> installation{};
  std::optional<std::string> platform{};
  std::optional<bool> root{};  // default: whether the effective user is root
};

// The default importer: the first candidate that exists, loaded with dlopen. Also clears every
// outside route to the engine's developer tools before the engine can read it.
std::shared_ptr<Toolkit> load_plugin_toolkit(const std::string& gui, const PluginLoadOptions& options = {});

// The component the plugin of an engine provides, as the user is told it.
std::string component_name(const std::string& gui);

namespace detail {

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // absent: removed
};

// What the engine's environment becomes before it starts: its developer-tool switches gone, and
// its sandbox on except for root, where Chromium refuses to run with it.
std::vector<EnvChange> engine_environment(bool root);

}  // namespace detail

}  // namespace desktop::window
