/*
 * Pins the exact text that write produces for ordered_json values. By default it uses ", " and ":
 * " separators, which Layout can override. Keys keep their insertion order, doubles always show a
 * fraction part, and the full uint64 range is kept. quote escapes control characters in both modes
 * and non-ASCII only in ASCII mode. Both functions throw invalid_argument on malformed UTF-8 and
 * on non-finite numbers.
 */
#include "webapp/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using nlohmann::ordered_json;
using webapp::json_writer::Layout;
using webapp::json_writer::quote;
using webapp::json_writer::write;

TEST(JsonWriter, WritesARefusalByteForByte) {
  ordered_json body;
  body["code"] = "forbidden";
  body["message"] = "Bu isteğe izin verilmedi.";
  body["fields"] = ordered_json::object();
  // Non-ASCII text is escaped by default, and an empty object is written as {}.
  EXPECT_EQ(write(body), R"({"code": "forbidden", "message": "Bu iste\u011fe izin verilmedi.", "fields": {}})");
}

TEST(JsonWriter, KeepsKeysInInsertionOrderAndHonoursTheLayout) {
  ordered_json value;
  value["z"] = 1;
  value["a"] = ordered_json::array({true, nullptr, -2, 1.5, "x"});
  value["m"] = ordered_json::object();
  EXPECT_EQ(write(value), R"({"z": 1, "a": [true, null, -2, 1.5, "x"], "m": {}})");
  EXPECT_EQ(write(value, {.item_separator = ",", .key_separator = ":"}), R"({"z":1,"a":[true,null,-2,1.5,"x"],"m":{}})");
  EXPECT_EQ(write(ordered_json(2.0)), "2.0");
  EXPECT_EQ(write(ordered_json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonWriter, EscapesTextAsAsked) {
  struct Case {
    std::string in;
    bool ascii_only;
    std::string want;
  };
  // A character outside the basic plane becomes a surrogate pair. DEL is escaped only in ASCII
  // mode, while lower control characters are escaped in both modes, and "/" is never escaped.
  const Case cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, R"("\u007f")"},
      {"\x7f", false, "\"\x7f\""},
      {"ğüşİı", true, R"("\u011f\u00fc\u015f\u0130\u0131")"},
      {"ğ", false, "\"ğ\""},
      {"\U0001F600", true, R"("\ud83d\ude00")"},
      {"\x01", false, R"("\u0001")"},
      {"/", true, R"("/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in, c.ascii_only), c.want);
  }
}

TEST(JsonWriter, RefusesWhatIsNotJson) {
  // Truncated or otherwise invalid UTF-8 byte sequences throw whatever the mode.
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "a\xe2\x82"}) {
    EXPECT_THROW(quote(bad), std::invalid_argument);
    EXPECT_THROW(quote(bad, false), std::invalid_argument);
  }
  EXPECT_THROW(write(ordered_json(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(write(ordered_json(std::numeric_limits<double>::infinity())), std::invalid_argument);
}

}  // namespace
