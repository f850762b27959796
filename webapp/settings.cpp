/*
 * Decides which settings file the process runs with and reads it into a Settings value. The module
 * name comes from the WEBAPP_SETTINGS_MODULE variable and becomes a relative path such as
 * a/b/c.json. The first load-path directory holding that file wins and also becomes app_dir. The
 * JSON is then checked key by key, and each section is read by its own helper, which raises
 * SettingsError naming the file on any wrong shape. The environment reader from LoadOptions is
 * used for the selector, for conditional middleware and for directory variables alike, so a test
 * can supply all of them; current() keeps one loaded result until reset().
 */
#include "webapp/settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "webapp/load_path.hpp"

namespace webapp::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only the first four of these may appear at the top level of the file; the rest are field names
// inside sections.
constexpr const char* KEY_COMPONENTS = "bilesenler";
constexpr const char* KEY_MIDDLEWARE = "ara_katmanlar";
constexpr const char* KEY_DATABASE = "veritabani";
constexpr const char* KEY_FRONTEND = "on_yuz";
constexpr const char* KEY_NAME = "ad";
constexpr const char* KEY_CONDITION = "kosul_ortam";
constexpr const char* KEY_DIR_ENV = "klasor_ortam";
constexpr const char* KEY_DIR = "klasor";
constexpr const char* KEY_FILE = "dosya";

// Guards kept, so concurrent first calls of current() load once and share the result.
std::mutex current_mutex;
std::shared_ptr<const Settings> kept;

std::optional<std::string> real_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ASCII letters, digits and underscore only; returning false for an empty part is what rejects
// "a..b" and ".a".
bool is_word(const std::string& part) {
  if (part.empty()) return false;
  for (const unsigned char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void fail_shape(const fs::path& file, const std::string& what) {
  throw SettingsError(fmt::format("Ayar dosyası hatalı ({}): {}", file.string(), what));
}

// An absent key gives an empty list; duplicates are kept in file order.
std::vector<std::string> read_components(const json& document, const fs::path& file) {
  std::vector<std::string> names;
  if (!document.contains(KEY_COMPONENTS)) return names;
  const json& list = document.at(KEY_COMPONENTS);
  if (!list.is_array()) fail_shape(file, fmt::format("'{}' bir liste olmalı.", KEY_COMPONENTS));
  for (const auto& entry : list) {
    if (!entry.is_string() || entry.get<std::string>().empty()) {
      fail_shape(file, fmt::format("'{}' listesinde yalnızca boş olmayan adlar olabilir.", KEY_COMPONENTS));
    }
    names.push_back(entry.get<std::string>());
  }
  return names;
}

// Keeps file order. An empty string entry is not taken here; it falls through to the object check
// below and is rejected.
std::vector<std::string> read_middleware(const json& document, const fs::path& file, const EnvReader& getenv) {
  std::vector<std::string> names;
  if (!document.contains(KEY_MIDDLEWARE)) return names;
  const json& list = document.at(KEY_MIDDLEWARE);
  if (!list.is_array()) fail_shape(file, fmt::format("'{}' bir liste olmalı.", KEY_MIDDLEWARE));
  const std::string bad_entry =
      fmt::format("'{}' listesindeki her öğe bir ad ya da '{}' ve '{}' alanlı bir nesne olmalı.", KEY_MIDDLEWARE,
                  KEY_NAME, KEY_CONDITION);
  for (const auto& entry : list) {
    if (entry.is_string() && !entry.get<std::string>().empty()) {
      names.push_back(entry.get<std::string>());
      continue;
    }
    if (!entry.is_object() || !entry.contains(KEY_NAME) || !entry.at(KEY_NAME).is_string() ||
        entry.at(KEY_NAME).get<std::string>().empty()) {
      fail_shape(file, bad_entry);
    }
    // Any extra field, or a non-string value, makes the whole entry invalid, so a misspelled key
    // fails instead of being ignored.
    for (const auto& [key, value] : entry.items()) {
      if (key != KEY_NAME && key != KEY_CONDITION) fail_shape(file, bad_entry);
      if (!value.is_string()) fail_shape(file, bad_entry);
    }
    // The condition is tested once, at load time: with {"ad": "x", "kosul_ortam": "DEBUG"}, x is
    // kept only when DEBUG is set and non-empty, so DEBUG="" drops it like an unset variable.
    if (entry.contains(KEY_CONDITION)) {
      const auto value = getenv(entry.at(KEY_CONDITION).get<std::string>());
      if (!value || value->empty()) continue;
    }
    names.push_back(entry.at(KEY_NAME).get<std::string>());
  }
  return names;
}

// {"klasor_ortam": VAR, "klasor": DIR, "dosya": NAME}: the variable when non-empty, else DIR (relative
// to the application directory), then NAME inside it. Absent when neither gives a directory.
std::optional<fs::path> read_place(const json& document, const char* key, const fs::path& file,
                                   const fs::path& app_dir, const EnvReader& getenv, bool with_file) {
  if (!document.contains(key)) return std::nullopt;
  const json& place = document.at(key);
  const std::string bad = with_file ? fmt::format("'{}' '{}', '{}' ve '{}' metin alanlı bir nesne olmalı.", key,
                                                  KEY_DIR_ENV, KEY_DIR, KEY_FILE)
                                    : fmt::format("'{}' '{}' ve '{}' metin alanlı bir nesne olmalı.", key,
                                                  KEY_DIR_ENV, KEY_DIR);
  if (!place.is_object()) fail_shape(file, bad);
  for (const auto& [name, value] : place.items()) {
    const bool known = name == KEY_DIR_ENV || name == KEY_DIR || (with_file && name == KEY_FILE);
    if (!known || !value.is_string()) fail_shape(file, bad);
  }
  std::optional<fs::path> directory;
  // The variable wins over "klasor". A relative "klasor" such as "data" with app_dir /srv/app
  // gives /srv/app/data, while an absolute one is taken unchanged.
  if (place.contains(KEY_DIR_ENV)) {
    const auto value = getenv(place.at(KEY_DIR_ENV).get<std::string>());
    if (value && !value->empty()) directory = fs::path(*value);
  }
  if (!directory && place.contains(KEY_DIR)) {
    const fs::path given = place.at(KEY_DIR).get<std::string>();
    directory = given.is_absolute() ? given : app_dir / given;
  }
  if (!directory) return std::nullopt;
  if (!with_file) return directory;
  // "dosya" is demanded only once a directory was found; a section that resolves no directory is
  // absent even without it.
  if (!place.contains(KEY_FILE) || place.at(KEY_FILE).get<std::string>().empty()) fail_shape(file, bad);
  return *directory / place.at(KEY_FILE).get<std::string>();
}

}  // namespace

fs::path module_relative_path(const std::string& module) {
  fs::path relative;
  std::string part;
  std::istringstream parts(module);
  bool any = false;
  // getline never yields a trailing empty part, so "a." passes this loop and is caught by the
  // back() check below.
  while (std::getline(parts, part, '.')) {
    if (!is_word(part)) throw SettingsError(fmt::format("Geçersiz ayar modülü adı: '{}'.", module));
    relative /= part;
    any = true;
  }
  // The !any test comes first, which keeps back() from being called on an empty name.
  if (!any || module.back() == '.') throw SettingsError(fmt::format("Geçersiz ayar modülü adı: '{}'.", module));
  relative += ".json";
  return relative;
}

Settings load(const LoadOptions& options) {
  // Unset and empty selectors are told apart below, so each gets its own message.
  const EnvReader getenv = options.getenv ? options.getenv : EnvReader(real_getenv);
  const auto selector = getenv(ENV_SETTINGS_MODULE);
  if (!selector) {
    throw SettingsError(fmt::format("Ayar modülü seçilmedi: {} ortam değişkeni tanımlı değil.", ENV_SETTINGS_MODULE));
  }
  if (selector->empty()) {
    throw SettingsError(fmt::format("Ayar modülü seçilmedi: {} ortam değişkeni boş.", ENV_SETTINGS_MODULE));
  }
  const fs::path relative = module_relative_path(*selector);
  const auto directories = options.load_path ? *options.load_path : load_path::process().directories();

  Settings settings;
  settings.module = *selector;
  bool found = false;
  // The first directory in load-path order wins; an error while checking a directory counts as
  // "not here" and the search goes on.
  for (const auto& directory : directories) {
    std::error_code error;
    if (fs::is_regular_file(directory / relative, error)) {
      settings.app_dir = directory;
      settings.file = directory / relative;
      found = true;
      break;
    }
  }
  if (!found) {
    throw SettingsError(fmt::format("Ayar modülü bulunamadı: '{}' ({} yükleme yolunda yok).", *selector,
                                    relative.generic_string()));
  }

  std::ifstream in(settings.file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open leaves the ifstream failed, so an unreadable file is reported here rather than
  // as a JSON error on empty text.
  if (!in) throw SettingsError(fmt::format("Ayar dosyası okunamadı: {}", settings.file.string()));
  json document;
  try {
    document = json::parse(text.str());
  } catch (const json::parse_error& error) {
    throw SettingsError(
        fmt::format("Ayar dosyası geçerli JSON değil: {} (bayt {}).", settings.file.string(), error.byte));
  }
  if (!document.is_object()) fail_shape(settings.file, "En dışta bir JSON nesnesi olmalı.");
  for (const auto& [key, value] : document.items()) {
    // Unknown top-level keys are fatal, so a typo cannot silently leave a section at its default.
    if (key != KEY_COMPONENTS && key != KEY_MIDDLEWARE && key != KEY_DATABASE && key != KEY_FRONTEND) {
      fail_shape(settings.file, fmt::format("Bilinmeyen anahtar: '{}'.", key));
    }
  }
  settings.components = read_components(document, settings.file);
  settings.middleware = read_middleware(document, settings.file, getenv);
  // The database names a file inside its directory, and the front end only a directory; both
  // resolve against app_dir.
  settings.database = read_place(document, KEY_DATABASE, settings.file, settings.app_dir, getenv, true);
  settings.frontend_dir = read_place(document, KEY_FRONTEND, settings.file, settings.app_dir, getenv, false);
  return settings;
}

// The load runs while the lock is held. If it throws, kept stays empty and the next call tries
// again with its own options.
std::shared_ptr<const Settings> current(const LoadOptions& options) {
  std::lock_guard lock(current_mutex);
  if (!kept) kept = std::make_shared<const Settings>(load(options));
  return kept;
}

// Holders of an earlier shared_ptr keep the old settings; only later calls of current() read anew.
void reset() {
  std::lock_guard lock(current_mutex);
  kept.reset();
}

}  // namespace webapp::settings
