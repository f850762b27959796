#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/errors.hpp"

namespace desktop::base64 {

enum class Defect {
  Character,     // outside the standard alphabet and "=", white space and line breaks included
  Padding,       // a length that is not a multiple of four, a wrong number of "=", or "=" inside
  TrailingBits,  // unused low bits of the last character not zero: not the canonical text
};

inline constexpr const char* CHARACTER_MESSAGE = "Base64 metninde alfabe dışında bir karakter var.";
inline constexpr const char* PADDING_MESSAGE = "Base64 metninin uzunluğu veya dolgu karakterleri yanlış.";
inline constexpr const char* TRAILING_BITS_MESSAGE = "Base64 metninin son karakteri kurallı biçimde değil.";

class DecodeError : public std::invalid_argument, public errors::TracedError {
 public:
  explicit DecodeError(Defect defect);
  Defect defect() const noexcept { return defect_; }

 private:
  Defect defect_;
};

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);

// URL-safe alphabet (RFC 4648 section 5) without padding: 32 bytes give 43 characters.
std::string encode_url_unpadded(std::span<const std::uint8_t> bytes);

// Strict inverse of `encode`: only its canonical output is accepted; anything else is a
// DecodeError naming the first defect found (characters, then padding, then trailing bits).
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace desktop::base64
