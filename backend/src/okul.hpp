#pragma once
#include <functional>
#include <optional>
#include <string>

#include "backend/src/file_stamp.hpp"
#include "backend/src/key_derivation.hpp"
#include "webapp/registry.hpp"

namespace backend::okul {

inline constexpr const char* COMPONENT_NAME = "okul";
inline constexpr const char* MIGRATIONS_DIR = "migrations/okul";
// The running program's version, which the shell puts here before the application is initialised.
inline constexpr const char* ENV_APP_VERSION = "TS_APP_VERSION";
// The backups directory; without it, "backups" beside the data directory.
inline constexpr const char* ENV_BACKUP_DIR = "TS_BACKUP_DIR";
inline constexpr const char* DEFAULT_BACKUP_DIR_NAME = "backups";
// Services the component offers the host.
inline constexpr const char* SECURITY_SERVICE = "okul.guvenlik";

struct SetupOptions {
  // default: the process environment, read once while the component is loaded
  std::function<std::optional<std::string>(const std::string&)> getenv = {};
  key_derivation::Params kdf = key_derivation::DEFAULT_PARAMS;
  file_stamp::Clock now = {};
};

// Registers the school's routes and migrations and offers the security state and the restore service.
void setup(webapp::registry::ComponentContext& context, const SetupOptions& options = {});

}  // namespace backend::okul
