/*
 * Checks the base64 codec: standard encoding and decoding against the RFC 4648 vectors, a round
 * trip over every byte value, the URL-safe unpadded form, and strict decoding that rejects bad
 * input with a named defect. Decode failures are expected as base64::DecodeError, which the last
 * test also catches as std::invalid_argument and checks is a TracedError.
 */
#include "desktop/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace desktop;

namespace {

// Copies the characters of the text one by one into bytes, so test vectors can be written as plain
// strings; an empty view gives an empty vector.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(Base64, MatchesTheRfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64::encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), bytes_of(plain));
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::vector<std::uint8_t> all;
  // Filled in descending order, 255 down to 0, so each of the 256 values appears exactly once.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  // Dropping 0, 1 or 2 bytes from the end gives lengths 256, 255 and 254, with remainders 1, 0 and
  // 2 mod 3, so the two-'=', no-padding and one-'=' tails are each reached.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(cut));
    const std::string text = base64::encode(bytes);
    EXPECT_EQ(text.find_first_of("-_"), std::string::npos);
    EXPECT_EQ(base64::decode(text), bytes);
  }
}

TEST(Base64, UrlSafeFormUsesDashAndUnderscoreWithoutPadding) {
  // 0xFB 0xFF splits into 6-bit groups 62, 63 and 60 (two zero fill bits), the two indices where
  // the alphabets differ; the next line shows the same bytes as '+' and '/' with one pad.
  EXPECT_EQ(base64::encode_url_unpadded(std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(base64::encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64::encode_url_unpadded(bytes_of("f")), "Zg");
  EXPECT_EQ(base64::encode_url_unpadded(bytes_of("foobar")), "Zm9vYmFy");
  // 32 bytes are 256 bits = 42 full groups of six set bits, each '_', plus 4 set bits and two zero
  // fill bits in a 43rd character, so only index 42 differs.
  const std::string token = base64::encode_url_unpadded(std::vector<std::uint8_t>(32, 0xFF));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of('_'), 42u);
}

TEST(Base64, StrictDecodeNamesTheDefect) {
  struct Case {
    const char* text;
    base64::Defect defect;
  };
  // In 'Zh==' the 'h' carries 4 bits past the single decoded byte, and they are 0001 rather than
  // zero, hence TrailingBits; 'Zm9v=' has length 5, hence Padding.
  const Case cases[] = {
      {" Zm9v", base64::Defect::Character},
      {"Zm9v\n", base64::Defect::Character},
      {"Zm9v ", base64::Defect::Character},
      {"Zm\r\n9v", base64::Defect::Character},
      {"Zm-v", base64::Defect::Character},
      {"Zm_v", base64::Defect::Character},
      {"Zm9v\xC3\xA7", base64::Defect::Character},
      {"Zg", base64::Defect::Padding},
      {"Zg=", base64::Defect::Padding},
      {"Zg===", base64::Defect::Padding},
      {"Z===", base64::Defect::Padding},
      {"====", base64::Defect::Padding},
      {"Zm9v=", base64::Defect::Padding},
      {"Zg==Zm9v", base64::Defect::Padding},
      {"Zm=v", base64::Defect::Padding},
      {"Zh==", base64::Defect::TrailingBits},
      {"Zm9=", base64::Defect::TrailingBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      base64::decode(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const base64::DecodeError& error) {
      EXPECT_EQ(error.defect(), c.defect);
    }
  }
}

TEST(Base64, DecodeErrorIsAnInvalidArgumentWithATurkishMessage) {
  try {
    base64::decode("Zg");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Base64 metninin uzunluğu veya dolgu karakterleri yanlış.");
    // The same object must also be a desktop::errors::TracedError, so callers may catch it through
    // either base.
    EXPECT_NE(dynamic_cast<const desktop::errors::TracedError*>(&error), nullptr);
  }
}
