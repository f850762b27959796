/*
 * Checks, measures and repairs UTF-8. sequence_length decides from the lead byte, and the range
 * allowed for the second byte, whether one well-formed sequence starts the input; is_valid and
 * replace_invalid step through the input with it. The string_view overloads read the same bytes as
 * unsigned.
 */
#include "desktop/utf8.hpp"

namespace desktop::utf8 {

bool is_valid(std::string_view text) {
  return is_valid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t sequence_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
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
    return 0;
  }
  if (bytes.size() < length) return 0;
  // Example: E0 9F BF is rejected here because 9F is below A0, an overlong form, and ED A0 80
  // because A0 is above 9F, a surrogate.
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (bytes[k] < 0x80 || bytes[k] > 0xBF) return 0;
  }
  return length;
}

std::size_t sequence_length(std::string_view text) {
  return sequence_length(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_valid(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes);
    if (length == 0) return false;
    bytes = bytes.subspan(length);
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += REPLACEMENT_CHARACTER;
      // Only one byte is dropped per replacement, so the cut-off sequence E2 82 gives two U+FFFD:
      // E2 fails for want of a third byte, then 82 fails as a stray continuation byte.
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

bool starts_with_bom(std::string_view text) { return text.starts_with(BOM); }

bool starts_with_bom(std::span<const std::uint8_t> bytes) {
  return starts_with_bom(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace desktop::utf8
