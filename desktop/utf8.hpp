#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace desktop::utf8 {

// EF BB BF. Our readers refuse it at the start of a file; nlohmann JSON would skip it silently.
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off tail.
bool is_valid(std::string_view text);
bool is_valid(std::span<const std::uint8_t> bytes);

// Bytes of the well-formed sequence at the start of `text`; 0 when there is none (empty text, a stray
// continuation byte, an overlong form, a surrogate, a cut-off tail).
std::size_t sequence_length(std::string_view text);
std::size_t sequence_length(std::span<const std::uint8_t> bytes);

// U+FFFD, in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The text with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view text);

bool starts_with_bom(std::string_view text);
bool starts_with_bom(std::span<const std::uint8_t> bytes);

}  // namespace desktop::utf8
