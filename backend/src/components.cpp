/*
 * Registers the school component under its settings name; the registry later runs okul::setup with
 * each context.
 */
#include "backend/src/components.hpp"

#include "backend/src/okul.hpp"

namespace backend::components {

void register_all(webapp::registry::Registry& registry) {
  registry.add_component(okul::COMPONENT_NAME, [](webapp::registry::ComponentContext& context) { okul::setup(context); });
}

}  // namespace backend::components
