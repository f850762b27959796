/*
 * Checks the recovery-key codec three ways: parse must accept a key as a person might type it, in
 * any case and with blanks, tabs or dashes anywhere, and refuse foreign symbols or a wrong count.
 * Keys from generate must come in seven dash-separated groups of four that parse and format back
 * to the same text. detail::from_random must map each random byte to one alphabet symbol by its
 * low five bits. The tests share only the canonical key and need no order among them.
 */
#include "backend/src/recovery_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>

namespace {

namespace rk = backend::recovery_key;

// Twenty-eight symbols with no separators (8 + 8 + 5 + 7): the result every accepted case below
// must give.
constexpr const char* kCanonical = "23456789ABCDEFGHJKLMNPQRSTUV";

TEST(RecoveryKey, ParsesWhatAPersonMightTypeAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"shown form", "2345-6789-ABCD-EFGH-JKLM-NPQR-STUV", kCanonical},
      {"canonical", kCanonical, kCanonical},
      {"lower case", "2345-6789-abcd-efgh-jklm-npqr-stuv", kCanonical},
      {"blanks between groups", "2345 6789 ABCD EFGH JKLM NPQR STUV", kCanonical},
      {"blanks, tabs and dashes anywhere", " 23-45\t67 89ab-cdEF GHjk--LMNP qrST uv ", kCanonical},
      {"zero where no digit 0 exists", "0345-6789-ABCD-EFGH-JKLM-NPQR-STUV", std::nullopt},
      {"letter O", "O345-6789-ABCD-EFGH-JKLM-NPQR-STUV", std::nullopt},
      {"digit 1", "1345-6789-ABCD-EFGH-JKLM-NPQR-STUV", std::nullopt},
      {"letter I", "I345-6789-ABCD-EFGH-JKLM-NPQR-STUV", std::nullopt},
      {"Turkish dotless i",
       "\xc4\xb1"
       "345-6789-ABCD-EFGH-JKLM-NPQR-STUV",
       std::nullopt},
      {"one symbol short", "2345-6789-ABCD-EFGH-JKLM-NPQR-STU", std::nullopt},
      {"one symbol over", "2345-6789-ABCD-EFGH-JKLM-NPQR-STUVW", std::nullopt},
      {"other separator", "2345.6789.ABCD.EFGH.JKLM.NPQR.STUV", std::nullopt},
      {"empty", "", std::nullopt},
      {"only dashes", "----", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused input comes back as std::nullopt, so a want of nullopt expects a refusal rather than
    // an empty key.
    EXPECT_EQ(rk::parse(c.typed), c.want);
  }
}

TEST(RecoveryKey, NewKeysAreShownInSevenGroupsOfFourAndReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string shown = rk::generate();
    SCOPED_TRACE(shown);
    // 7 * 4 symbols plus the 6 dashes between the groups: 34 characters.
    ASSERT_EQ(shown.size(), 7 * 4 + 6);
    // Dashes sit at 4, 9, 14, 19, 24 and 29, one after each group of four.
    for (std::size_t at = 4; at < shown.size(); at += 5) EXPECT_EQ(shown[at], '-');
    const auto canonical = rk::parse(shown);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(rk::format(*canonical), shown);
    seen.insert(shown);
  }
  // Twenty keys, twenty distinct texts: any repeat in the set fails here.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RecoveryKey, EachRandomByteGivesOneSymbolFromItsLowFiveBits) {
  std::array<std::uint8_t, rk::SYMBOLS> random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i + 0xe0);
  // 0xe0 + i has low bits i for i < 32: the alphabet in order.
  EXPECT_EQ(rk::detail::from_random(random), std::string(rk::ALPHABET.substr(0, rk::SYMBOLS)));
  random.fill(0xff);
  // 0xff has low bits 31, the last of 32 symbols, expected to be 'Z' at every position.
  EXPECT_EQ(rk::detail::from_random(random), std::string(rk::SYMBOLS, 'Z'));
}

}  // namespace
