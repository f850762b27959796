#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace webapp::json_writer {

struct Layout {
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  // Every character outside ASCII as \uXXXX with lower-case digits (pairs beyond the BMP).
  bool ascii_only = true;
};

// One line, keys in insertion order, control characters as lower-case \u escapes (except the short
// forms \b \f \n \r \t). Throws std::invalid_argument for text that is not UTF-8 and for NaN or infinity.
std::string write(const nlohmann::ordered_json& value, const Layout& layout = {});

// A JSON text literal with the quotes.
std::string quote(std::string_view text, bool ascii_only = true);

}  // namespace webapp::json_writer
