/*
 * Checks the UTF-8 helpers against one shared table of well-formed and ill-formed byte strings.
 * Validity is checked through both the string and the byte-vector overloads, and replace_invalid
 * is checked to turn every case into valid text that keeps valid input unchanged.
 */
#include "desktop/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace desktop;

namespace {

// One labelled input and whether it is well-formed UTF-8.
struct Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Boundary values on both sides of each rule: overlong forms, surrogates, the top of the range,
// and truncation. "\xE2\x82" "A" is written as two literals because "\x82A" would be read as one
// longer hex escape.
const std::vector<Case> kCases = {
    {"empty", "", true},
    {"ascii with NUL", std::string("a\0b", 3), true},
    {"Turkish letters", "ğüşıöç İĞÜŞÖÇ", true},
    {"byte-order mark alone is well formed", "\xEF\xBB\xBF", true},
    {"largest 2-byte", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+D7FF just below surrogates", "\xED\x9F\xBF", true},
    {"U+E000 just above surrogates", "\xEE\x80\x80", true},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"stray continuation byte", "a\x80", false},
    {"overlong 2-byte NUL", "\xC0\x80", false},
    {"overlong 2-byte C1", "\xC1\xBF", false},
    {"overlong 3-byte", "\xE0\x9F\xBF", false},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false},
    {"high surrogate", "\xED\xA0\x80", false},
    {"low surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5 lead", "\xF5\x80\x80\x80", false},
    {"FF byte", "\xFF", false},
    {"2-byte cut off at the end", "ab\xC3", false},
    {"4-byte cut off at the end", "\xF0\x9F\x98", false},
    {"continuation replaced by ASCII",
     "\xE2\x82"
     "A",
     false},
    {"latin-1 text", "g\xFCn", false},
};

}  // namespace

TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedSequence) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    // Runs the same bytes through the byte-vector overload.
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(utf8::is_valid(bytes), c.valid);
  }
}

// Only the three bytes at position 0 count. A two-byte prefix, an empty input and a different mark
// are all refused.
TEST(Utf8, FindsTheByteOrderMarkOnlyAtTheStart) {
  EXPECT_TRUE(utf8::starts_with_bom("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(utf8::starts_with_bom(std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF}));
  EXPECT_FALSE(utf8::starts_with_bom(" \xEF\xBB\xBF{}"));
  EXPECT_FALSE(utf8::starts_with_bom("\xEF\xBB"));
  EXPECT_FALSE(utf8::starts_with_bom(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(utf8::starts_with_bom("\xFE\xFF{}"));
}

TEST(Utf8, ReplacesEachByteOutsideAWellFormedSequence) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string replaced = utf8::replace_invalid(c.bytes);
    EXPECT_TRUE(utf8::is_valid(replaced));
    if (c.valid) {
      EXPECT_EQ(replaced, c.bytes);
    } else {
      // For ill-formed input, at least one replacement character must appear.
      EXPECT_NE(replaced.find(utf8::REPLACEMENT_CHARACTER), std::string::npos);
    }
  }
  // Traced cases: one replacement per bad byte. An incomplete sequence at the end or before an
  // ASCII byte gives one replacement per byte. In the last case, a complete four-byte sequence is
  // kept and the two dangling bytes after it each become U+FFFD.
  EXPECT_EQ(utf8::replace_invalid("g\xFCn"), "g\uFFFDn");
  EXPECT_EQ(utf8::replace_invalid("ab\xC3"), "ab\uFFFD");
  EXPECT_EQ(utf8::replace_invalid("\xE2\x82"
                                  "A"),
            "\uFFFD\uFFFDA");
  EXPECT_EQ(utf8::replace_invalid("\xF0\x9F\x98\x80\xF0\x9F"), "\U0001F600\uFFFD\uFFFD");
}
