#pragma once
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "webapp/http.hpp"
#include "webapp/router.hpp"

namespace webapp::registry {

// Named objects a component offers to the host and to other components.
class Services {
 public:
  template <class T>
  void provide(const std::string& name, std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    services_[name] = std::move(service);
  }
  // Absent when nothing of that name and type was provided.
  template <class T>
  std::shared_ptr<T> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = services_.find(name);
    if (found == services_.end()) return nullptr;
    if (const auto* held = std::any_cast<std::shared_ptr<T>>(&found->second)) return *held;
    return nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any> services_;
};

// What a component is given while it is loaded.
class ComponentContext {
 public:
  ComponentContext(std::string component, std::filesystem::path app_dir, router::Router& router, Services& services)
      : component_(std::move(component)), app_dir_(std::move(app_dir)), router_(router), services_(services) {}

  const std::string& component() const noexcept { return component_; }
  const std::filesystem::path& app_dir() const noexcept { return app_dir_; }
  router::Router& routes() { return router_; }
  Services& services() { return services_; }
  // Relative to the application directory, e.g. "migrations/okul".
  void set_migrations_dir(const std::filesystem::path& directory);
  const std::optional<std::filesystem::path>& migrations_dir() const noexcept { return migrations_dir_; }

 private:
  std::string component_;
  std::filesystem::path app_dir_;
  router::Router& router_;
  Services& services_;
  std::optional<std::filesystem::path> migrations_dir_;
};

using ComponentSetup = std::function<void(ComponentContext&)>;
// Builds a middleware around the rest of the chain; returning nothing declines its place.
using MiddlewareFactory = std::function<std::optional<http::Handler>(http::Handler next)>;

class UnknownNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Components and middleware compiled into the program, by name.
class Registry {
 public:
  // A second registration under the same name replaces the first.
  void add_component(const std::string& name, ComponentSetup setup);
  void add_middleware(const std::string& name, MiddlewareFactory factory);
  // Throw UnknownNameError naming what is missing.
  ComponentSetup component(const std::string& name) const;
  MiddlewareFactory middleware(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ComponentSetup> components_;
  std::map<std::string, MiddlewareFactory> middleware_;
};

// The process's registry, which the host fills before initialising the application.
Registry& process();

}  // namespace webapp::registry
