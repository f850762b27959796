/*
 * Opens the program's window through a window plugin and applies the Windows-only touches: the
 * WebView2 check, the app ID, the window icon and the title bar theme. The plugin is a shared
 * library found next to the executable or under the packaged resources, entered through one C
 * function. open_window chooses the backend from the platform, loads the toolkit, sets the app ID,
 * creates the window with a TitleBarApi as bridge and calls start, which hands everything to the
 * plugin. The plugin calls back into PluginToolkit to report the native handle, to log and to ask
 * for a title bar theme, which the bridge turns into icon and DWM calls.
 */
#include "desktop/window.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "desktop/environment.hpp"
#include "desktop/file_names.hpp"
#include "desktop/logging_setup.hpp"
#include "window_plugin/abi.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace desktop::window {
namespace {

struct RegistryKey {
  const char* hive;
  const char* subkey;
};

constexpr std::array<RegistryKey, 3> WEBVIEW2_KEYS = {{
    {"HKLM", "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"HKLM", "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"HKCU", "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
}};
// Registry pv values that count as no installed runtime, compared after trimming.
constexpr std::array<const char*, 2> EMPTY_VERSIONS = {"", "0.0.0.0"};

constexpr const char* WEBVIEW2_MESSAGE = "Pencere açılamadı: Microsoft Edge WebView2 Çalışma Zamanı bulunamadı.";
constexpr const char* WEBVIEW2_HINT =
    "Programın kurulum klasöründeki 'MicrosoftEdgeWebView2Setup.exe' dosyasını çalıştırıp WebView2'yi kurun, "
    "sonra programı yeniden açın. Kurulum yetkiniz yoksa okul bilişim sorumlusundan 'WebView2 Runtime' "
    "kurulumunu isteyin.";
constexpr const char* NOT_INSTALLED_MESSAGE = "Pencere açılamadı: pencere bileşeni ({}) kurulu değil.";
constexpr const char* NOT_INSTALLED_HINT = "Kurulum eksik görünüyor; programı yeniden kurun.";

constexpr const char* APP_ID_WARNING = "Windows uygulama kimliği atanamadı.";
constexpr const char* ICON_WARNING = "Windows pencere ikonu uygulanamadı.";
constexpr const char* TITLEBAR_WARNING = "Windows başlık çubuğu teması uygulanamadı.";
constexpr const char* OPENING = "Pencere açılıyor ({}).";
constexpr const char* SANDBOX_OFF_WARNING =
    "Program yönetici (root) olarak çalışıyor; pencere motorunun korumalı alanı (sandbox) kapatıldı.";

// DWMWA_USE_IMMERSIVE_DARK_MODE, and the number Windows 10 used for it before 20H1.
constexpr int DARK_MODE_ATTRIBUTE = 20;
// Tried only when the newer attribute number is refused.
constexpr int DARK_MODE_ATTRIBUTE_BEFORE_20H1 = 19;

// Switches through which the engine would open its developer tools to anyone who sets them.
constexpr std::array<const char*, 2> DEVTOOLS_VARIABLES = {"QTWEBENGINE_CHROMIUM_FLAGS",
                                                           "QTWEBENGINE_REMOTE_DEBUGGING"};
constexpr const char* SANDBOX_VARIABLE = "QTWEBENGINE_DISABLE_SANDBOX";

logging_setup::Logger& logger() { return logging_setup::get_logger(LOGGER_NAME); }

std::string trimmed(const std::string& text) {
  // The six ASCII blanks count as whitespace; all-blank text gives an empty string.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

#ifdef _WIN32
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // The first call only measures the UTF-8 size; the second converts into a string of exactly that
  // size.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::system_error last_error(const char* what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A function of a system library, or a system_error when the library or the function is missing.
template <typename Function>
Function system_function(const wchar_t* library, const char* name) {
  // The library is never freed. Callers keep the function in a static, so each is looked up once
  // per process, and a throw leaves that static uninitialised, so the next call tries again.
  HMODULE module = ::LoadLibraryW(library);
  if (module == nullptr) throw last_error(name);
  auto* function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (function == nullptr) throw last_error(name);
  return function;
}
#endif

std::optional<std::string> read_registry_value(const std::string& hive, const std::string& subkey,
                                               const std::string& value_name) {
#ifdef _WIN32
  // Only the two hives named in WEBVIEW2_KEYS are known; any other name reads as absent.
  HKEY root = hive == "HKLM" ? HKEY_LOCAL_MACHINE : hive == "HKCU" ? HKEY_CURRENT_USER : nullptr;
  if (root == nullptr) return std::nullopt;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, environment::widen(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring name = environment::widen(value_name);
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::string> value;
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The extra wide character leaves room for a terminator the stored value may lack. Trailing
    // NULs are stripped after the read, and values of types other than REG_SZ or REG_EXPAND_SZ
    // read as absent.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) ==
        ERROR_SUCCESS) {
      buffer.resize(read / sizeof(wchar_t));
      while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
      value = narrow(buffer);
    }
  }
  ::RegCloseKey(key);
  return value;
#else
  (void)hive;
  (void)subkey;
  (void)value_name;
  // Off Windows nothing is read, so every value is absent.
  return std::nullopt;
#endif
}

std::int32_t dwm_set_titlebar(std::int64_t handle, int attribute, bool dark) {
#ifdef _WIN32
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const auto set_attribute = system_function<SetAttribute>(L"dwmapi.dll", "DwmSetWindowAttribute");
  const BOOL value = dark ? TRUE : FALSE;
  // The attribute value is passed as a BOOL, whose size is held to 4 bytes here.
  static_assert(sizeof(value) == 4);
  // Returns the HRESULT, which is 0 on success.
  return set_attribute(reinterpret_cast<HWND>(static_cast<std::intptr_t>(handle)), static_cast<DWORD>(attribute),
                       &value, sizeof(value));
#else
  (void)handle;
  (void)attribute;
  (void)dark;
  // Off Windows this throws system_error, which TitleBarApi::set_titlebar_theme catches.
  throw std::system_error(std::make_error_code(std::errc::function_not_supported), "DwmSetWindowAttribute");
#endif
}

std::int32_t set_app_id(const std::string& app_id) {
#ifdef _WIN32
  using SetAppId = HRESULT(WINAPI*)(PCWSTR);
  static const auto set = system_function<SetAppId>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
  // Returns the HRESULT; set_windows_app_id counts only 0 as success.
  return set(environment::widen(app_id).c_str());
#else
  (void)app_id;
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "SetCurrentProcessExplicitAppUserModelID");
#endif
}

Icon load_icon(const fs::path& path) {
#ifdef _WIN32
  // LR_DEFAULTSIZE loads the icon at the system's default icon size.
  HANDLE icon = ::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  if (icon == nullptr) throw last_error("LoadImageW");
  return reinterpret_cast<Icon>(icon);
#else
  (void)path;
  throw std::system_error(std::make_error_code(std::errc::function_not_supported), "LoadImageW");
#endif
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool running_as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// The plugin's window: its native handle arrives once the toolkit has made it.
class PluginNativeWindow final : public NativeWindow {
 public:
  explicit PluginNativeWindow(std::uint64_t handle) : handle_(handle) {}
  NativeHandle handle() const override { return static_cast<std::int64_t>(handle_); }
  void set_icon(Icon icon) override {
#ifdef _WIN32
    // The same image serves as both the large and the small icon of the window.
    const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle_));
    ::SendMessageW(window, WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon));
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, static_cast<LPARAM>(icon));
#else
    (void)icon;
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "WM_SETICON");
#endif
  }

 private:
  std::uint64_t handle_;
};

class PluginWindow final : public ToolkitWindow {
 public:
  // Null until on_shown has delivered the handle, so callers that need the native window get
  // nothing before the plugin reports it.
  NativeWindow* native() override { return native_ ? &*native_ : nullptr; }
  // A later call replaces the earlier handle.
  void shown(std::uint64_t handle) { native_.emplace(handle); }

 private:
  std::optional<PluginNativeWindow> native_;
};

// The plugin behind the toolkit interface: the window's settings are gathered and handed over in
// one call when the loop starts. The library stays loaded for the rest of the process: the
// toolkit's globals outlive the window.
class PluginToolkit final : public Toolkit {
 public:
  PluginToolkit(std::string gui, ts_window_run_fn entry) : gui_(std::move(gui)), entry_(entry) {}

  void allow_downloads() override { downloads_ = true; }

  ToolkitWindow& create_window(const WindowSettings& settings, TitleBarApi& bridge) override {
    window_settings_ = settings;
    bridge_ = &bridge;
    // The settings are only stored here and reach the plugin when start runs. The bridge must
    // outlive start, which open_window ensures by keeping it on its stack across that call.
    return window_;
  }

  void start(const LoopSettings& settings) override {
    // Kept in a local so that the storage pointer handed to the plugin stays valid for the whole
    // call.
    const std::string storage = file_names::name_bytes(settings.storage_path);
    // Zero-filled, so cause is an empty string when the plugin writes no message.
    std::array<char, 1024> error{};
    ts_window_args args{};
    args.abi_version = TS_WINDOW_ABI_VERSION;
    args.url = window_settings_.url.c_str();
    args.title = window_settings_.title.c_str();
    args.storage_path = storage.c_str();
    args.width = window_settings_.width;
    args.height = window_settings_.height;
    args.min_width = window_settings_.min_size.width;
    args.min_height = window_settings_.min_size.height;
    args.text_select = window_settings_.text_select ? 1 : 0;
    args.allow_downloads = downloads_ ? 1 : 0;
    args.private_mode = settings.private_mode ? 1 : 0;
    // settings.debug has nothing to switch on: this window never offers developer tools.
    args.context = this;
    args.set_titlebar_theme = &PluginToolkit::on_set_titlebar_theme;
    args.shown = &PluginToolkit::on_shown;
    args.log = &PluginToolkit::on_log;
    args.error = error.data();
    args.error_size = error.size();

    const std::int32_t status = entry_(&args);
    const std::string cause(error.data());
    // Only TS_WINDOW_CLOSED returns normally; every other status, known or not, becomes a
    // WindowFailure.
    switch (status) {
      case TS_WINDOW_CLOSED: return;
      case TS_WINDOW_NO_DISPLAY:
        throw WindowFailure(fmt::format("Pencere gösterilecek bir ekran bulunamadı: {}.", cause));
      case TS_WINDOW_BAD_ARGUMENTS:
        throw WindowFailure(fmt::format("Pencere bileşeni ({}) bu programla birlikte kurulan sürüm değil.",
                                        component_name(gui_)));
      default: throw WindowFailure(fmt::format("Pencere bileşeni hata verdi: {}", cause));
    }
  }

 private:
  class WindowFailure : public std::runtime_error, public errors::TracedError {
   public:
    using std::runtime_error::runtime_error;
  };

  // Nothing may leave a callback: the plugin's side is C.
  static std::int32_t on_set_titlebar_theme(void* context, std::int32_t dark) noexcept {
    try {
      auto* self = static_cast<PluginToolkit*>(context);
      // Before create_window there is no bridge, and the theme call then answers 0.
      return self->bridge_ != nullptr && self->bridge_->set_titlebar_theme(dark != 0) ? 1 : 0;
    } catch (const std::exception& error) {
      logger().warning(TITLEBAR_WARNING, error);
    } catch (...) {
      logger().warning(TITLEBAR_WARNING);
    }
    return 0;
  }

  static void on_shown(void* context, std::uint64_t handle) noexcept {
    // Stores the handle, so that native() starts returning a window.
    static_cast<PluginToolkit*>(context)->window_.shown(handle);
  }

  static void on_log(void*, std::int32_t level, const char* message) noexcept {
    try {
      // Levels at or above the plugin's error level map to Error, those at or above its warning
      // level to Warning, and all lower ones to Info; a null message is logged as empty.
      const auto known = level >= TS_WINDOW_LOG_ERROR     ? logging_setup::Level::Error
                         : level >= TS_WINDOW_LOG_WARNING ? logging_setup::Level::Warning
                                                          : logging_setup::Level::Info;
      logger().log(known, message != nullptr ? message : "");
    } catch (...) {
      // A line that cannot be written is not worth the window.
    }
  }

  std::string gui_;
  ts_window_run_fn entry_;
  bool downloads_ = false;
  WindowSettings window_settings_;
  TitleBarApi* bridge_ = nullptr;
  PluginWindow window_;
};

std::string plugin_file_name(const std::string& gui, bool windows) {
  // Example: gui qt gives lib, then the base name, then qt with .so off Windows; on Windows it is
  // the base name and gui followed by .dll.
  return windows ? fmt::format("{}{}.dll", PLUGIN_BASE_NAME, gui) : fmt::format("lib{}{}.so", PLUGIN_BASE_NAME, gui);
}

ts_window_run_fn load_entry(const fs::path& path, const std::string& component) {
#ifdef _WIN32
  // LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the plugin's own dependencies in the
  // plugin's folder.
  HMODULE library = ::LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    throw ToolkitNotInstalledError(component, fmt::format("{} yüklenemedi (hata {})", file_names::name_bytes(path),
                                                          static_cast<unsigned long>(::GetLastError())));
  }
  auto* entry = reinterpret_cast<ts_window_run_fn>(reinterpret_cast<void*>(::GetProcAddress(library, TS_WINDOW_ENTRY_NAME)));
#else
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here; RTLD_LOCAL keeps
  // the plugin's symbols out of the global namespace.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* cause = ::dlerror();
    throw ToolkitNotInstalledError(component, fmt::format("{} yüklenemedi: {}", file_names::name_bytes(path),
                                                          cause != nullptr ? cause : "?"));
  }
  auto* entry = reinterpret_cast<ts_window_run_fn>(::dlsym(library, TS_WINDOW_ENTRY_NAME));
#endif
  if (entry == nullptr) {
    throw ToolkitNotInstalledError(
        component, fmt::format("{} içinde {} yok", file_names::name_bytes(path), TS_WINDOW_ENTRY_NAME));
  }
  // Called with null, the entry only reports its interface version, so a plugin of another build
  // is refused before it gets any arguments.
  if (const std::int32_t version = entry(nullptr); version != TS_WINDOW_ABI_VERSION) {
    throw ToolkitNotInstalledError(component, fmt::format("{} başka bir sürümün bileşeni (arayüz {}, beklenen {})",
                                                          file_names::name_bytes(path), version,
                                                          TS_WINDOW_ABI_VERSION));
  }
  // The library handle is never closed, so the returned function pointer stays valid for the
  // process.
  return entry;
}

}  // namespace

ToolkitNotInstalledError::ToolkitNotInstalledError(std::string component, const std::string& detail)
    : std::runtime_error(detail), component_(std::move(component)) {}

std::optional<std::int64_t> native_window_handle(ToolkitWindow& window) {
  NativeWindow* native = window.native();
  if (native == nullptr) return std::nullopt;
  const NativeHandle handle = native->handle();
  // A pointer handle and a numeric handle both become int64; any other kind of handle reads as
  // none.
  if (const auto* pointer = std::get_if<void*>(&handle)) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(*pointer));
  }
  if (const auto* number = std::get_if<std::int64_t>(&handle)) return *number;
  return std::nullopt;
}

bool webview2_installed(const RegistryReader& registry_reader) {
  // An empty reader argument selects the real registry; a caller can pass its own.
  const RegistryReader read = registry_reader ? registry_reader : RegistryReader(read_registry_value);
  for (const auto& key : WEBVIEW2_KEYS) {
    const auto value = read(key.hive, key.subkey, "pv");
    if (!value) continue;
    const std::string version = trimmed(*value);
    if (version != EMPTY_VERSIONS[0] && version != EMPTY_VERSIONS[1]) return true;
  }
  return false;
}

std::string gui_backend_for(std::string_view platform) {
  if (environment::is_windows(platform)) return "edgechromium";
  if (platform == "darwin") return "cocoa";
  // Every platform that is neither Windows nor darwin gets qt.
  return "qt";
}

void require_window_runtime(const RuntimeOptions& options) {
  const std::string platform = options.platform.value_or(environment::current_platform());
  // Only Windows needs the separately installed runtime, so other platforms pass without a check.
  if (!environment::is_windows(platform)) return;
  if (!webview2_installed(options.registry_reader)) {
    throw errors::WebViewUnavailableError(WEBVIEW2_MESSAGE, {.hint = WEBVIEW2_HINT});
  }
}

bool set_windows_app_id(const AppIdOptions& options) {
  const std::string platform = options.platform.value_or(environment::current_platform());
  if (!environment::is_windows(platform)) return false;
  const AppIdSetter set = options.setter ? options.setter : AppIdSetter(set_app_id);
  try {
    // A std::exception, such as the system_error from a missing shell32 function or from the
    // non-Windows setter, is logged and gives false.
    return set(WINDOW_APP_ID) == 0;
  } catch (const std::exception& error) {
    logger().warning(APP_ID_WARNING, error);
    return false;
  }
}

bool set_windows_window_icon(ToolkitWindow& window, const IconOptions& options) {
  const std::string platform = options.platform.value_or(environment::current_platform());
  if (!environment::is_windows(platform)) return false;
  NativeWindow* native = window.native();
  if (native == nullptr) return false;
  fs::path icon;
  if (options.icon_path) {
    icon = *options.icon_path;
  } else {
    const fs::path root = options.resource_root ? *options.resource_root : paths::resource_root();
    icon = root / WINDOW_ICON_FILE;
    // Without the icon at the resource root, the copy under packaging/ikonlar is tried.
    if (!is_file(icon)) icon = root / "packaging" / "ikonlar" / WINDOW_ICON_FILE;
  }
  // A missing icon is no error: false is returned without a warning.
  if (!is_file(icon)) return false;
  try {
    const IconLoader load = options.icon_loader ? options.icon_loader : IconLoader(load_icon);
    native->set_icon(load(icon));
  } catch (const std::exception& error) {
    logger().warning(ICON_WARNING, error);
    return false;
  }
  return true;
}

bool set_windows_titlebar_theme(ToolkitWindow& window, bool dark, const TitleBarOptions& options) {
  const std::string platform = options.platform.value_or(environment::current_platform());
  if (!environment::is_windows(platform)) return false;
  const auto handle = native_window_handle(window);
  if (!handle) return false;
  const DwmSetter set = options.setter ? options.setter : DwmSetter(dwm_set_titlebar);
  // Any nonzero HRESULT leads to the second try. A system_error from set is not caught here and
  // reaches the caller.
  if (set(*handle, DARK_MODE_ATTRIBUTE, dark) == 0) return true;
  return set(*handle, DARK_MODE_ATTRIBUTE_BEFORE_20H1, dark) == 0;
}

TitleBarApi::TitleBarApi(Options options)
    : platform_(options.platform.value_or(environment::current_platform())), options_(std::move(options)) {
  // The icon options are made to follow the bridge's platform, whatever platform they carried.
  options_.icon.platform = platform_;
}

void TitleBarApi::bind_window(ToolkitWindow& window) { window_ = &window; }

bool TitleBarApi::set_titlebar_theme(bool dark) {
  // Before bind_window there is no window, and nothing is done.
  if (window_ == nullptr) return false;
  try {
    // A failed attempt is tried again on the next call; a successful one never again.
    if (!icon_applied_) icon_applied_ = set_windows_window_icon(*window_, options_.icon);
    // The icon is tried first, on each theme request until it succeeds. Only system_error is
    // caught, which covers a missing dwmapi function and the non-Windows setter.
    return set_windows_titlebar_theme(*window_, dark, {.platform = platform_, .setter = options_.setter});
  } catch (const std::system_error& error) {
    logger().warning(TITLEBAR_WARNING, error);
    return false;
  }
}

// Any backend other than edgechromium and cocoa is named as Qt WebEngine.
std::string component_name(const std::string& gui) {
  if (gui == "edgechromium") return "Microsoft Edge WebView2";
  if (gui == "cocoa") return "WebKit";
  return "Qt WebEngine";
}

std::vector<fs::path> plugin_candidates(const std::string& gui, const paths::Installation& installation,
                                        std::optional<std::string> platform) {
  const bool windows = environment::is_windows(platform.value_or(environment::current_platform()));
  // Without the program's own absolute path (no /proc), a candidate would be a name relative to the
  // working folder, which dlopen even looks up on the library search path.
  if (!installation.executable.is_absolute()) return {};
  const std::string file = plugin_file_name(gui, windows);
  // The executable's own folder comes first; a packaged run adds a dll or lib folder under the
  // resource root as a second place.
  std::vector<fs::path> candidates{installation.executable.parent_path() / file};
  if (paths::runs_packaged(installation)) {
    candidates.push_back(paths::resource_root(installation) / (windows ? "dll" : "lib") / file);
  }
  return candidates;
}

std::shared_ptr<Toolkit> load_plugin_toolkit(const std::string& gui, const PluginLoadOptions& options) {
  const std::string component = component_name(gui);
  const auto installation = options.installation ? *options.installation : paths::current_installation();
  const auto candidates = plugin_candidates(gui, installation, options.platform);
  for (const auto& candidate : candidates) {
    // The first candidate that is a regular file wins; if loading it then throws, the later
    // candidates are not tried.
    if (!is_file(candidate)) continue;
    // Before the engine is loaded: it reads these once, when it starts.
    const bool root = options.root.value_or(running_as_root());
    // The environment is changed before load_entry and stays changed even when that call then
    // throws.
    for (const auto& change : detail::engine_environment(root)) {
      if (change.value) {
        environment::set(change.name, *change.value);
      } else {
        environment::unset(change.name);
      }
    }
    if (root) logger().warning(SANDBOX_OFF_WARNING);
    return std::make_shared<PluginToolkit>(gui, load_entry(candidate, component));
  }
  std::string looked;
  for (const auto& candidate : candidates) looked += (looked.empty() ? "" : ", ") + file_names::name_bytes(candidate);
  // The error names every place looked at; with no candidates the list is empty.
  throw ToolkitNotInstalledError(component, fmt::format("bulunamadı: {}", looked));
}

void open_window(const std::string& url, const OpenWindowOptions& options) {
  const std::string platform = options.platform.value_or(environment::current_platform());
  const std::string gui = gui_backend_for(platform);
  std::shared_ptr<Toolkit> toolkit = options.toolkit;
  if (!toolkit) {
    try {
      toolkit = options.importer ? options.importer(gui) : load_plugin_toolkit(gui, {.platform = platform});
    } catch (const ToolkitNotInstalledError& error) {
      // The original error stays attached as the nested exception, so its cause survives under the
      // one shown to the user.
      std::throw_with_nested(errors::WebViewUnavailableError(fmt::format(NOT_INSTALLED_MESSAGE, error.component()),
                                                             {.hint = NOT_INSTALLED_HINT}));
    }
  }
  // The storage folder is made before any window work; a failure throws filesystem_error.
  fs::create_directories(options.storage_path);
  AppIdOptions app_id = options.app_id;
  app_id.platform = platform;
  // The result is ignored: an app ID that cannot be set does not stop the window.
  set_windows_app_id(app_id);
  // Downloads are allowed for every window opened here, while private mode and debug are always
  // passed as off.
  toolkit->allow_downloads();
  TitleBarApi bridge({.platform = platform});
  ToolkitWindow& window = toolkit->create_window(
      {options.title, url, WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_MIN_SIZE, /*text_select=*/true}, bridge);
  // bind_window can only follow create_window, which is where the window comes from; start runs
  // after both, so theme requests made during the loop find the window bound.
  bridge.bind_window(window);
  logger().info(fmt::format(OPENING, gui));
  toolkit->start({gui, /*private_mode=*/false, options.storage_path, /*debug=*/false});
}

namespace detail {

std::vector<EnvChange> engine_environment(bool root) {
  std::vector<EnvChange> changes;
  for (const char* name : DEVTOOLS_VARIABLES) changes.push_back({name, std::nullopt});
  // The result always has three entries: both developer-tools switches unset, then the sandbox
  // switch set to 1 when running as root and unset otherwise.
  changes.push_back({SANDBOX_VARIABLE, root ? std::optional<std::string>("1") : std::nullopt});
  return changes;
}

}  // namespace detail

}  // namespace desktop::window
