#include "desktop/paths.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "desktop/file_names.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace desktop::paths {
namespace {

constexpr std::array<const char*, 9> SYNC_MARKERS = {
    "onedrive", "dropbox", "google drive", "googledrive", "yandex.disk",
    "yandexdisk", "icloud", "mega", "appdata/roaming"};

constexpr const char* SYNC_WARNING_BEFORE = "Veri dizini bulut/gezici profil ile eşitlenen bir konumda görünüyor: ";
constexpr const char* SYNC_WARNING_AFTER =
    ". Eşitleme açık veritabanı dosyasını bozabilir; verinizi eşitlenmeyen bir klasöre almanız ve "
    "düzenli yedek almanız önerilir.";

// Joins with the separator of the platform the paths are for, not the one we run on, so that
// a Windows layout computed on Linux reads as it would on Windows.
fs::path join(const fs::path& base, std::initializer_list<const char*> parts, bool windows) {
  std::string text = file_names::name_bytes(base);
  const char separator = windows ? '\\' : '/';
  for (const char* part : parts) {
    const bool ends_with_separator =
        !text.empty() && (text.back() == separator || (windows && text.back() == '/'));
    if (!text.empty() && !ends_with_separator) text += separator;
    text += part;
  }
  return file_names::path_from_utf8(text);
}

std::string real_own_home() {
#ifdef _WIN32
  return {};
#else
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
#endif
}

fs::path real_executable() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return fs::path(buffer);
#else
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
#endif
}

// Judged by the rules of the platform the path is for: a drive with a separator, or a network path,
// on Windows; a leading "/" elsewhere. A drive-relative path ("C:x", or one rooted without a drive)
// depends on the working directory like any relative one.
bool is_absolute_for(std::string_view text, bool windows) {
  if (!windows) return !text.empty() && text.front() == '/';
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return true;
  const bool drive = text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                     text[1] == ':' && separator(text[2]);
  return drive;
}

bool holds_settings(const fs::path& candidate) {
  std::error_code error;
  return fs::is_regular_file(candidate / BACKEND_SETTINGS_SOURCE, error);
}

}  // namespace

AppPaths resolve_app_paths(const ResolveOptions& options) {
  const auto environ = options.environ ? *options.environ : environment::snapshot();
  const auto platform = options.platform ? *options.platform : environment::current_platform();
  const bool windows = environment::is_windows(platform);

  if (const auto home = environment::value_of(environ, ENV_APP_HOME)) {
    const fs::path root = file_names::path_from_utf8(*home);
    return {root, join(root, {"data"}, windows), join(root, {"backups"}, windows),
            join(root, {"logs"}, windows), join(root, {"cache"}, windows)};
  }

  // A relative home would put the data wherever the program happens to be started from, with
  // another lock each time: refused, never guessed.
  const auto home_dir = [&]() -> fs::path {
    std::string home;
    if (auto value = environment::value_of(environ, "HOME")) {
      home = *value;
    } else if (auto profile = environment::value_of(environ, "USERPROFILE")) {
      home = *profile;
    } else {
      home = options.own_home ? options.own_home() : real_own_home();
    }
    if (!is_absolute_for(home, windows)) throw HomeNotFoundError();
    return home;
  };
  // A relative base directory is ignored, as the XDG rules say, and the home's default is taken.
  const auto base = [&](const char* variable, std::initializer_list<const char*> fallback) {
    if (auto value = environment::value_of(environ, variable); value && is_absolute_for(*value, windows)) {
      return file_names::path_from_utf8(*value);
    }
    return join(home_dir(), fallback, windows);
  };

  if (windows) {
    const fs::path root = join(base("LOCALAPPDATA", {"AppData", "Local"}), {APP_DIR_NAME_WINDOWS}, true);
    return {root, join(root, {"data"}, true), join(root, {"backups"}, true),
            join(root, {"logs"}, true), join(root, {"cache"}, true)};
  }

  const fs::path root = join(base("XDG_DATA_HOME", {".local", "share"}), {APP_DIR_NAME_XDG}, false);
  return {root,
          join(root, {"data"}, false),
          join(root, {"backups"}, false),
          join(base("XDG_STATE_HOME", {".local", "state"}), {APP_DIR_NAME_XDG, "logs"}, false),
          join(base("XDG_CACHE_HOME", {".cache"}), {APP_DIR_NAME_XDG}, false)};
}

void ensure(const AppPaths& paths) {
  for (const auto* directory : {&paths.root, &paths.data, &paths.backups, &paths.logs, &paths.cache}) {
#ifdef _WIN32
    fs::create_directories(*directory);
#else
    // The database is not encrypted: a directory made here is the account's own, whatever the umask
    // (a home folder others may enter is common). One that exists is left as its owner set it.
    if (fs::create_directories(*directory)) fs::permissions(*directory, fs::perms::owner_all);
#endif
  }
}

std::optional<std::string> check_sync_hazard(const fs::path& path) {
  const std::string original = file_names::name_bytes(path);
  std::string text = original;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    if (c == '\\') return '/';
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const char* marker : SYNC_MARKERS) {
    if (text.find(marker) != std::string::npos) {
      return std::string(SYNC_WARNING_BEFORE) + original + SYNC_WARNING_AFTER;
    }
  }
  return std::nullopt;
}

Installation current_installation() { return {real_executable(), fs::path(TS_SOURCE_DIR)}; }

bool runs_packaged(const Installation& installation) {
  std::error_code error;
  const auto candidate = installation.executable.parent_path() / PACKAGED_RESOURCE_DIR_NAME;
  return fs::is_regular_file(candidate / "VERSION", error);
}

fs::path resource_root(const Installation& installation) {
  if (runs_packaged(installation)) {
    return installation.executable.parent_path() / PACKAGED_RESOURCE_DIR_NAME;
  }
  return installation.source_dir;
}

HomeNotFoundError::HomeNotFoundError() : std::runtime_error(HOME_NOT_FOUND_MESSAGE) {}

NotFoundError::NotFoundError(const std::string& message)
    : fs::filesystem_error(message, std::make_error_code(std::errc::no_such_file_or_directory)),
      message_(message) {}

fs::path resolve_backend_dir(const BackendDirOptions& options) {
  const auto environ = options.environ ? *options.environ : environment::snapshot();
  const auto installation = options.installation ? *options.installation : current_installation();

  std::vector<fs::path> candidates;
  if (auto configured = environment::value_of(environ, ENV_BACKEND_DIR)) candidates.emplace_back(*configured);
  candidates.push_back(resource_root(installation) / "backend");
  // The source tree's own backend; in the packaged layout this is the resource root again.
  const fs::path source_root = runs_packaged(installation) ? resource_root(installation) : installation.source_dir;
  candidates.push_back(source_root / "backend");

  for (const auto& candidate : candidates) {
    if (holds_settings(candidate)) return candidate;
  }
  throw NotFoundError(BACKEND_NOT_FOUND_MESSAGE);
}

}  // namespace desktop::paths
