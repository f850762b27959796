#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace desktop::utf8 {

// EF BB BF. Our readers refuse it at the start of a file; nlohmann JSON would skip it silently.
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off tail.
bool is_valid(std::string_view text);
bool is_valid(std::span<const std::uint8_t> bytes);

bool starts_with_bom(std::string_view text);
bool starts_with_bom(std::span<const std::uint8_t> bytes);

}  // namespace desktop::utf8
