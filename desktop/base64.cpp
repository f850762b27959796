/*
 * Converts bytes to Base64 text in two alphabets and back, and decodes only canonical, padded text
 * in the standard alphabet. Encoding takes three bytes at a time as four six-bit characters and
 * handles a tail of one or two bytes on its own. Decoding checks in a fixed order: foreign
 * characters first, then length and padding, then nonzero unused bits, so each DecodeError names
 * the first of these defects. A table built at compile time maps each character to its six-bit
 * value.
 */
#include "desktop/base64.hpp"

#include <array>

namespace desktop::base64 {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char PAD = '=';
constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

// Every entry starts as NOT_IN_ALPHABET and only the 64 standard characters get values 0..63, so
// '-' and '_' stay invalid and decode rejects URL-safe text.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < STANDARD.size(); ++i) {
    table[static_cast<unsigned char>(STANDARD[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto DECODE = decode_table();

// The switch covers every Defect; the last return is reached only for a value outside the enum.
const char* message(Defect defect) {
  switch (defect) {
    case Defect::Character:
      return CHARACTER_MESSAGE;
    case Defect::Padding:
      return PADDING_MESSAGE;
    case Defect::TrailingBits:
      return TRAILING_BITS_MESSAGE;
  }
  return PADDING_MESSAGE;
}

// For 4 bytes the loop takes one full group of 4 characters and leaves rest 1. That byte becomes
// two characters, then two '=' with padding (8 characters in all) or none without it (6). The
// reserve uses the padded length, which bounds both cases.
std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += alphabet[(group >> 6) & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
  out += alphabet[(group >> 18) & 0x3F];
  out += alphabet[(group >> 12) & 0x3F];
  if (rest == 2) out += alphabet[(group >> 6) & 0x3F];
  if (pad) out.append(3 - rest, PAD);
  return out;
}

}  // namespace

DecodeError::DecodeError(Defect defect) : std::invalid_argument(message(defect)), defect_(defect) {}

std::string encode(std::span<const std::uint8_t> bytes) { return encode(bytes, STANDARD, true); }

std::string encode_url_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, URL_SAFE, false);
}

std::vector<std::uint8_t> decode(std::string_view text) {
  for (const char c : text) {
    if (c != PAD && DECODE[static_cast<unsigned char>(c)] == NOT_IN_ALPHABET) {
      throw DecodeError(Defect::Character);
    }
  }
  // pads counts from the first '=' to the end: "QQ==" gives first_pad 2 and pads 2. "Q=Q=" passes
  // the character check but fails here because a non-pad follows the first '='.
  const std::size_t first_pad = text.find(PAD);
  const std::size_t pads = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  if (text.size() % 4 != 0 || pads > 2 ||
      (first_pad != std::string_view::npos &&
       text.find_first_not_of(PAD, first_pad) != std::string_view::npos)) {
    throw DecodeError(Defect::Padding);
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' adds zero bits. For "QR==", R has value 17, and 17 << 12 leaves 0x1000 in the low 16
      // bits, so the check below throws TrailingBits. "QQ==" leaves them zero and decodes.
      group = (group << 6) | (c == PAD ? 0 : DECODE[static_cast<unsigned char>(c)]);
    }
    const bool last = i + 4 == text.size();
    const std::size_t missing = last ? pads : 0;
    // The bits a pad leaves unused must be zero, or two texts would decode to the same bytes.
    if ((missing == 1 && (group & 0xFF) != 0) || (missing == 2 && (group & 0xFFFF) != 0)) {
      throw DecodeError(Defect::TrailingBits);
    }
    // A single '=' drops the third byte and two drop the last two, so a group yields three, two or
    // one bytes.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (missing < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (missing < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace desktop::base64
