#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace webapp::settings {

inline constexpr const char* ENV_SETTINGS_MODULE = "WEBAPP_SETTINGS_MODULE";

// The settings cannot be found or read; the text says which and where.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string module;                   // "config.settings"
  std::filesystem::path file;           // <app dir>/config/settings.json
  std::filesystem::path app_dir;        // the load-path directory that held the file
  std::vector<std::string> components;  // in the order given
  // The effective list: a conditional entry is here only when its variable was non-empty at reading.
  std::vector<std::string> middleware;
  std::optional<std::filesystem::path> database;  // the SQLite file
  std::optional<std::filesystem::path> frontend_dir;
};

using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

struct LoadOptions {
  EnvReader getenv = {};                                      // default: the process environment
  std::optional<std::vector<std::filesystem::path>> load_path;  // default: the process load path
};

// "a.b.c" -> "a/b/c.json"; throws SettingsError for a name that is not dot-separated plain words.
std::filesystem::path module_relative_path(const std::string& module);

// Reads the settings the selector names, now, without caching.
Settings load(const LoadOptions& options = {});

// The process's settings, read on the first call and kept; later options are ignored.
std::shared_ptr<const Settings> current(const LoadOptions& options = {});
// Forgets the kept settings so that a test can read others.
void reset();

}  // namespace webapp::settings
