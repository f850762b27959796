/*
 * Builds the hosted application from its settings and keeps one instance per process behind a
 * mutex. The constructor fetches each middleware factory and lets each component fill one router
 * and the shared services; the router then moves into a Core with the front end's files.
 * build_handler wraps Core::dispatch in the middleware and a final catch, while initialise,
 * current and reset create, read and clear the instance and the handlers' database path.
 */
#include "webapp/application.hpp"

#include <mutex>
#include <stdexcept>

#include "webapp/database.hpp"
#include "webapp/log_sink.hpp"

namespace webapp::application {
namespace {

std::mutex process_mutex;
std::unique_ptr<Application> process_application;

}  // namespace

Application::Application(std::shared_ptr<const settings::Settings> settings, const registry::Registry& registry,
                         static_files::Options static_options)
    : settings_(std::move(settings)) {
  // Only the factories are looked up here; build_handler calls them anew each time it runs.
  for (const auto& name : settings_->middleware) middleware_.emplace_back(name, registry.middleware(name));
  router::Router router;
  for (const auto& name : settings_->components) {
    const auto setup = registry.component(name);
    registry::ComponentContext context(name, settings_->app_dir, router, *services_);
    setup(context);
    if (context.migrations_dir()) sources_.push_back({name, *context.migrations_dir()});
  }
  core_ = std::make_shared<Core>(
      Core{std::move(router), static_files::StaticFiles(settings_->frontend_dir, static_options)});
}

const std::filesystem::path& Application::database_path() const {
  if (!settings_->database) {
    throw settings::SettingsError("Ayarlarda veritabanı tanımlı değil ya da klasörü belirlenemedi.");
  }
  return *settings_->database;
}

bool Application::has_pending_migrations() const { return migrations::has_pending(database_path(), sources_); }

void Application::migrate() const { migrations::apply(database_path(), sources_); }

http::Response Application::Core::dispatch(const http::Request& request) const {
  // Any path under "/api/" goes to the router even when no route matches it, so it never falls
  // through to a file; "/app.js" with no route is served from the files.
  if (request.path.starts_with("/api/") || router.matches_path(request.path)) return router.handle(request);
  return files.serve(request);
}

http::Handler Application::build_handler() const {
  // The handler holds its own share of the Core, so the router and files stay alive while the
  // handler is held, even after reset drops the Application.
  std::shared_ptr<const Core> core = core_;
  http::Handler chain = [core](const http::Request& request) { return core->dispatch(request); };
  // Wrapping from the last entry inward leaves the first one outermost: with middleware [a, b] the
  // chain is a(b(dispatch)).
  for (auto entry = middleware_.rbegin(); entry != middleware_.rend(); ++entry) {
    if (auto wrapped = entry->second(chain)) chain = std::move(*wrapped);
  }
  // Nothing a middleware throws reaches the server either.
  return [chain = std::move(chain)](const http::Request& request) {
    try {
      return chain(request);
    } catch (...) {
      return router::server_error(request, std::current_exception());
    }
  };
}

Application& initialise(const InitOptions& options) {
  std::lock_guard lock(process_mutex);
  // A second call ignores its options and returns the first instance.
  if (process_application) return *process_application;
  auto settings = settings::current(options.settings);
  log_sink::reset_loggers();
  const registry::Registry& registry = options.registry != nullptr ? *options.registry : registry::process();
  // The instance is built before the path is set and the instance stored, so a constructor that
  // throws leaves neither behind and the next call tries again.
  auto application = std::make_unique<Application>(settings, registry);
  database::set_path(settings->database);
  process_application = std::move(application);
  return *process_application;
}

Application& current() {
  std::lock_guard lock(process_mutex);
  if (!process_application) throw std::logic_error("Web uygulaması henüz başlatılmadı.");
  return *process_application;
}

void reset() {
  std::lock_guard lock(process_mutex);
  process_application.reset();
  settings::reset();
  database::set_path(std::nullopt);
}

}  // namespace webapp::application
