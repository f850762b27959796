#pragma once
#include <optional>
#include <string>

#include "webapp/http.hpp"
#include "webapp/registry.hpp"

namespace backend::okul {

inline constexpr const char* COMPONENT_NAME = "okul";
inline constexpr const char* MIGRATIONS_DIR = "migrations/okul";
inline constexpr const char* STATUS_PATH = "/api/v1/setup/status/";
// The running program's version, which the shell puts here before the application is initialised.
inline constexpr const char* ENV_APP_VERSION = "TS_APP_VERSION";

struct SetupOptions {
  // default: the process environment, read once while the component is loaded
  std::function<std::optional<std::string>(const std::string&)> getenv = {};
};

// Registers the school's routes and migrations.
void setup(webapp::registry::ComponentContext& context, const SetupOptions& options = {});

// {"kurulum_tamam": ..., "kilitli": ..., "okul_adi": ..., "surum": ...}, read from the handlers'
// database on every call; a database that cannot be read throws (and the request gets a 500).
webapp::http::Response setup_status(const std::optional<std::string>& version);

}  // namespace backend::okul
