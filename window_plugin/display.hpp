#pragma once
#include <optional>
#include <string>

namespace window_plugin::display {

// The Qt platform to start on, or absent with `reason` filled when no display can be reached. Qt
// itself would abort the process in that case, so the connection is tried here first.
std::optional<std::string> choose_platform(std::string& reason);

}  // namespace window_plugin::display
