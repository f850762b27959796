#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webapp/http.hpp"
#include "webapp/migrations.hpp"
#include "webapp/registry.hpp"
#include "webapp/router.hpp"
#include "webapp/settings.hpp"
#include "webapp/static_files.hpp"

namespace webapp::application {

// The hosted application as its settings describe it: components loaded, middleware looked up.
class Application {
 public:
  // Loads every component of the settings in their order. Throws registry::UnknownNameError for a
  // component or middleware the registry does not know.
  Application(std::shared_ptr<const settings::Settings> settings, const registry::Registry& registry,
              static_files::Options static_options = {});

  const settings::Settings& settings() const noexcept { return *settings_; }
  // The effective middleware list, outermost first, as the settings give it.
  const std::vector<std::string>& middleware() const noexcept { return settings_->middleware; }
  registry::Services& services() noexcept { return *services_; }
  const std::vector<migrations::Source>& migration_sources() const noexcept { return sources_; }

  bool has_pending_migrations() const;
  // Applies every pending migration; throws migrations::MigrationError.
  void migrate() const;

  // The request handler: the middleware in the settings' order (the first one outermost) around the
  // router (paths under "/api/" and any path a route knows) and the front end's files. Each middleware
  // is constructed now; one that declines is left out. Safe to call from many threads at once.
  http::Handler build_handler() const;

 private:
  struct Core {
    router::Router router;
    static_files::StaticFiles files;
    http::Response dispatch(const http::Request& request) const;
  };

  const std::filesystem::path& database_path() const;

  std::shared_ptr<const settings::Settings> settings_;
  std::shared_ptr<registry::Services> services_ = std::make_shared<registry::Services>();
  std::shared_ptr<Core> core_;
  std::vector<migrations::Source> sources_;
  std::vector<std::pair<std::string, registry::MiddlewareFactory>> middleware_;
};

struct InitOptions {
  const registry::Registry* registry = nullptr;  // default: registry::process()
  settings::LoadOptions settings = {};
};

// Once per process: reads the settings (kept for the process), resets the framework's loggers, sets the
// handlers' database and loads the components. Later calls return the same application.
Application& initialise(const InitOptions& options = {});
// The application initialise made; throws std::logic_error before it.
Application& current();
// Forgets the application and the kept settings, for tests.
void reset();

}  // namespace webapp::application
