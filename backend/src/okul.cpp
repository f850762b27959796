#include "backend/src/okul.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "webapp/database.hpp"
#include "webapp/json_writer.hpp"

namespace backend::okul {
namespace {

std::optional<std::string> real_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

webapp::http::Response setup_status(const std::optional<std::string>& version) {
  auto& connection = webapp::database::connection();
  webapp::database::Statement query(connection,
                                    "SELECT okul_adi, app_password_hash FROM okul_schoolconfig ORDER BY id LIMIT 1");
  bool configured = false;
  nlohmann::ordered_json name = nullptr;
  if (query.step()) {
    if (!query.is_null(0)) name = query.text(0);
    configured = !query.is_null(1) && !query.text(1).empty();
  }
  nlohmann::ordered_json body;
  body["kurulum_tamam"] = configured;
  // Locking comes with the password; until then a configured program counts as locked.
  body["kilitli"] = configured;
  body["okul_adi"] = name;
  body["surum"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return webapp::http::json_response(200, webapp::json_writer::write(body, {.ascii_only = false}));
}

void setup(webapp::registry::ComponentContext& context, const SetupOptions& options) {
  const auto getenv = options.getenv ? options.getenv : real_getenv;
  // Read once: workers must not read the environment while the main thread may still change it.
  std::optional<std::string> version = getenv(ENV_APP_VERSION);
  if (version && version->empty()) version.reset();
  context.routes().add("GET", STATUS_PATH,
                       [version](const webapp::http::Request&, const webapp::router::Params&) {
                         return setup_status(version);
                       });
  context.set_migrations_dir(MIGRATIONS_DIR);
}

}  // namespace backend::okul
