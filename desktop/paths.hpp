#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop/environment.hpp"
#include "desktop/errors.hpp"

namespace desktop::paths {

namespace fs = std::filesystem;

inline constexpr const char* APP_DIR_NAME_WINDOWS = "TirvanVezav";
inline constexpr const char* APP_DIR_NAME_XDG = "tirvan-vezav";
inline constexpr const char* ENV_APP_HOME = "TS_APP_HOME";
inline constexpr const char* ENV_BACKEND_DIR = "TS_BACKEND_DIR";
inline constexpr const char* DB_FILE_NAME = "db.sqlite3";
inline constexpr const char* LOCK_FILE_NAME = "instance.lock";
inline constexpr const char* VERSION_STAMP_FILE_NAME = "surum.json";
// Beside the executable of a packaged program; holds VERSION, backend/, the icon and the front end.
inline constexpr const char* PACKAGED_RESOURCE_DIR_NAME = "kaynaklar";
inline constexpr const char* BACKEND_SETTINGS_SOURCE = "config/settings.json";
inline constexpr const char* BACKEND_NOT_FOUND_MESSAGE =
    "Program dosyaları bulunamadı (config/settings yok). Kurulum bozuk olabilir; programı yeniden "
    "kurun.";

inline constexpr const char* HOME_NOT_FOUND_MESSAGE =
    "Kullanıcının ev klasörü bulunamadı: HOME ve USERPROFILE boş ya da göreli bir yol, sistemde de "
    "kayıtlı bir ev klasörü yok. Verilerin yeri belirlenemediği için program açılmadı; HOME değişkenine "
    "tam bir yol verin ya da programı --data-dir KLASÖR ile başlatın.";

struct AppPaths {
  fs::path root;
  fs::path data;
  fs::path backups;
  fs::path logs;
  fs::path cache;

  fs::path db_path() const { return data / DB_FILE_NAME; }
  fs::path lock_path() const { return root / LOCK_FILE_NAME; }
  fs::path version_stamp_path() const { return data / VERSION_STAMP_FILE_NAME; }
  fs::path webview_storage_path() const { return cache / "webview"; }

  bool operator==(const AppPaths&) const = default;
};

struct ResolveOptions {
  std::optional<environment::Environ> environ;  // default: the process environment
  std::optional<std::string> platform;          // default: the running platform
  // The platform's own notion of the home directory, used when HOME and USERPROFILE are unset.
  std::function<std::string()> own_home;
};

// No usable home directory (none at all, or a relative one) where the layout needs one.
class HomeNotFoundError : public std::runtime_error, public errors::TracedError {
 public:
  HomeNotFoundError();
};

// Throws HomeNotFoundError only when the layout needs the home directory and there is no absolute one.
AppPaths resolve_app_paths(const ResolveOptions& options = {});

// Creates the five directories, each made here for the owner alone (not on Windows, where the
// profile is private already); an existing one is left as it is.
void ensure(const AppPaths& paths);

// A warning text when the path looks cloud-synchronised or roaming.
std::optional<std::string> check_sync_hazard(const fs::path& path);

struct Installation {
  fs::path executable;  // default: the running program
  fs::path source_dir;  // default: the source tree this program was built from
};

Installation current_installation();

// Packaged when a "kaynaklar" directory holding VERSION lies beside the executable; that
// directory is then the resource root. Otherwise the source tree is.
bool runs_packaged(const Installation& installation = current_installation());
fs::path resource_root(const Installation& installation = current_installation());

// The missing hosted application: a not-found file-system error whose what() is the message alone.
class NotFoundError : public fs::filesystem_error, public errors::TracedError {
 public:
  explicit NotFoundError(const std::string& message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct BackendDirOptions {
  std::optional<environment::Environ> environ;
  std::optional<Installation> installation;
};

fs::path resolve_backend_dir(const BackendDirOptions& options = {});

}  // namespace desktop::paths
