#pragma once
#include "webapp/registry.hpp"

namespace backend::components {

// Every component of the hosted application, under the names its settings use.
void register_all(webapp::registry::Registry& registry);

}  // namespace backend::components
