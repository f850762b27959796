/*
 * Sets up the school component: reads its environment once, builds a resolver for database, data
 * and backup paths, and shares one Security object between the routes and the host's services.
 */
#include "backend/src/okul.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "backend/src/api.hpp"
#include "backend/src/backup_restore.hpp"
#include "backend/src/security.hpp"
#include "webapp/database.hpp"

namespace backend::okul {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_DATABASE_MESSAGE = "Okul bileşeni için veritabanı ayarlanmadı.";

std::optional<std::string> real_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty variable counts as unset, so an empty TS_BACKUP_DIR falls back to the default
// directory.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

void setup(webapp::registry::ComponentContext& context, const SetupOptions& options) {
  // A supplied lookup replaces the process environment.
  const auto getenv = options.getenv ? options.getenv : real_getenv;
  // Read once: workers must not read the environment while the main thread may still change it.
  const std::optional<std::string> version = non_empty(getenv(ENV_APP_VERSION));
  const std::optional<std::string> backup_dir = non_empty(getenv(ENV_BACKUP_DIR));
  // The handlers' database is known only once the application is initialised.
  auto paths = [backup_dir]() {
    const std::optional<fs::path> db = webapp::database::path();
    if (!db) throw std::logic_error(NO_DATABASE_MESSAGE);
    // By default backups sit in "backups" beside the data directory: a database at
    // /d/data/db.sqlite3 gives /d/backups.
    const fs::path data_dir = db->parent_path();
    return security::Paths{
        *db, data_dir, backup_dir ? fs::path(*backup_dir) : data_dir.parent_path() / DEFAULT_BACKUP_DIR_NAME};
  };
  auto security =
      std::make_shared<security::Security>(paths, security::Options{.kdf = options.kdf, .now = options.now});
  // Routes and the service registry get the same Security instance, so both see one lock state.
  api::add_routes(context.routes(),
                  {.security = security, .paths = paths, .now = options.now, .version = version});
  context.services().provide(SECURITY_SERVICE, security);
  context.services().provide(backup_restore::SERVICE_NAME, std::make_shared<backup_restore::Service>());
  context.set_migrations_dir(MIGRATIONS_DIR);
}

}  // namespace backend::okul
