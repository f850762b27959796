/*
 * Serialises an nlohmann ordered_json value into one line of JSON text. write hands the value to
 * write_value, which recurses through arrays and objects, puts the Layout separators between items
 * and between key and value, and sends every string and key to quote with the Layout's ascii_only
 * flag. quote walks the text one code point at a time through next_code_point, which checks the
 * UTF-8 and throws std::invalid_argument when it is malformed. Floats go through number_text,
 * which rejects NaN and infinity.
 */
#include "webapp/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace webapp::json_writer {
namespace {

// These two messages are the texts of the std::invalid_argument thrown for malformed UTF-8 and for
// a non-finite number.
constexpr const char* NOT_UTF8 = "JSON metni geçerli UTF-8 değil.";
constexpr const char* NOT_FINITE = "JSON sayısı sonlu olmalı.";

// The code point starting at `i`, advancing `i` past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  // Reading bytes as unsigned char keeps the comparisons against 0x80 and the masks below correct
  // where plain char is signed.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  int length = 0;
  char32_t cp = 0;
  // A single ASCII byte needs no continuation check and is returned at once.
  if (first < 0x80) {
    ++i;
    return first;
  } else if ((first & 0xE0) == 0xC0) {
    // A lead byte of the form 110xxxxx starts a 2-byte sequence and contributes its low five bits;
    // the 3- and 4-byte cases keep four and three bits.
    length = 2;
    cp = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    cp = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    cp = first & 0x07;
  } else {
    // Lone continuation bytes (10xxxxxx) and lead bytes from 0xF8 upward land here.
    throw std::invalid_argument(NOT_UTF8);
  }
  // A sequence cut off by the end of the text is rejected before any byte past the end is read.
  if (i + static_cast<size_t>(length) > text.size()) throw std::invalid_argument(NOT_UTF8);
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(i + static_cast<size_t>(k));
    if ((next & 0xC0) != 0x80) throw std::invalid_argument(NOT_UTF8);
    // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (next & 0x3F);
  }
  // An overlong form encodes a value in more bytes than it needs, e.g. C0 80 gives 0 from two
  // bytes and is rejected here.
  const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw std::invalid_argument(NOT_UTF8);
  // The caller's index moves only after the whole sequence has passed every check.
  i += static_cast<size_t>(length);
  return cp;
}

void append_escape(std::string& out, char32_t unit) { out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit)); }

std::string number_text(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument(NOT_FINITE);
  char buffer[64];
  // std::to_chars without a format gives the shortest text that reads back as the same double; 64
  // bytes is more than that ever needs.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // A float stays recognisable as one: 1.0 rather than 1.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Appends to one shared buffer and adds no whitespace beyond the Layout separators; the recursion
// is as deep as the value's nesting.
void write_value(std::string& out, const nlohmann::ordered_json& value, const Layout& layout) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Type::number_float: out += number_text(value.get<double>()); return;
    case Type::string: out += quote(value.get_ref<const std::string&>(), layout.ascii_only); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        // The separator goes before every item except the first, so an empty array gives "[]".
        if (!first) out += layout.item_separator;
        first = false;
        write_value(out, item, layout);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // For ordered_json, items() yields the keys in insertion order, so output order follows
      // construction order.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += layout.item_separator;
        first = false;
        out += quote(key, layout.ascii_only);
        out += layout.key_separator;
        write_value(out, item, layout);
      }
      out += '}';
      return;
    }
    case Type::binary:
    // Binary and discarded values have no JSON text, so they are rejected.
    case Type::discarded: throw std::invalid_argument("JSON değeri yazılamaz.");
  }
}

}  // namespace

std::string quote(std::string_view text, bool ascii_only) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    // start marks the character's first byte, so a character that needs no escape can be copied as
    // its original bytes.
    const size_t start = i;
    const char32_t cp = next_code_point(text, i);
    // The short escapes are handled first; continue skips the rest of the loop body because
    // next_code_point has already moved i.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || (ascii_only && cp == 0x7F)) {
      append_escape(out, cp);
    } else if (cp < 0x80 || !ascii_only) {
      out.append(text.substr(start, i - start));
    } else if (cp < 0x10000) {
      append_escape(out, cp);
    } else {
      // Beyond the BMP, a surrogate pair is written. For U+1F600, v = 0xF600, which gives 0xD83D
      // and 0xDE00.
      const char32_t v = cp - 0x10000;
      append_escape(out, 0xD800 + (v >> 10));
      append_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

// Because out is local, an exception thrown part of the way through returns no partial text.
std::string write(const nlohmann::ordered_json& value, const Layout& layout) {
  std::string out;
  write_value(out, value, layout);
  return out;
}

}  // namespace webapp::json_writer
