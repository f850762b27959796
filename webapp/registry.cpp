/*
 * Holds the process-wide maps from names to component setup functions and middleware factories,
 * and resolves a component's migrations directory. Every registration and lookup takes the same
 * mutex. A lookup copies the stored function out, so the caller invokes it without holding the
 * lock.
 */
#include "webapp/registry.hpp"

#include <fmt/format.h>

namespace webapp::registry {

void ComponentContext::set_migrations_dir(const std::filesystem::path& directory) {
  // With app_dir "/srv/app", "migrations/okul" becomes "/srv/app/migrations/okul", while an
  // absolute path is kept unchanged.
  migrations_dir_ = directory.is_absolute() ? directory : app_dir_ / directory;
}

void Registry::add_component(const std::string& name, ComponentSetup setup) {
  std::lock_guard lock(mutex_);
  // operator[] overwrites any earlier entry under the same name.
  components_[name] = std::move(setup);
}

void Registry::add_middleware(const std::string& name, MiddlewareFactory factory) {
  std::lock_guard lock(mutex_);
  middleware_[name] = std::move(factory);
}

ComponentSetup Registry::component(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = components_.find(name);
  if (found == components_.end()) throw UnknownNameError(fmt::format("Bilinmeyen bileşen: '{}'.", name));
  // Returns a copy of the function, not a reference into the map.
  return found->second;
}

MiddlewareFactory Registry::middleware(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = middleware_.find(name);
  if (found == middleware_.end()) throw UnknownNameError(fmt::format("Bilinmeyen ara katman: '{}'.", name));
  return found->second;
}

Registry& process() {
  // The function-local static is built on the first call.
  static Registry registry;
  return registry;
}

}  // namespace webapp::registry
