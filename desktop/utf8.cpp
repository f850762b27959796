#include "desktop/utf8.hpp"

namespace desktop::utf8 {

bool is_valid(std::string_view text) {
  return is_valid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_valid(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Lead byte: sequence length and the allowed range of the second byte (Unicode table 3-7),
    // which is where overlong forms, surrogates and values above U+10FFFF are excluded.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

bool starts_with_bom(std::string_view text) { return text.starts_with(BOM); }

bool starts_with_bom(std::span<const std::uint8_t> bytes) {
  return starts_with_bom(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace desktop::utf8
