/*
 * Tests the file-name helpers: glob matching and ordering that fold letter case only when the
 * windows flag is true, the platform check, and UTF-8 conversion between strings and filesystem
 * paths.
 */
#include "desktop/file_names.hpp"

#include "desktop/environment.hpp"

#include <gtest/gtest.h>

using namespace desktop::file_names;

TEST(FileNames, WindowsMatchesAndOrdersWithoutLetterCase) {
  const struct {
    const char* name;
    const char* pattern;
    bool windows;
    bool want;
  } matches_cases[] = {
      {"gunluk-2026-12-16.tsbak", "gunluk-*.tsbak", false, true},
      {"GUNLUK-2026-12-16.TSBAK", "gunluk-*.tsbak", false, false},
      {"GUNLUK-2026-12-16.TSBAK", "gunluk-*.tsbak", true, true},
      {"gunluk-.tsbak", "gunluk-*.tsbak", false, true},
      {"gunluk.tsbak", "gunluk-*.tsbak", false, false},
      {"gunluk-x.tsbak.tmp", "gunluk-*.tsbak", false, false},
      {"DB.SQLITE3", "db.sqlite3", true, true},
      {"DB.SQLITE3", "db.sqlite3", false, false},
  };
  for (const auto& c : matches_cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern + (c.windows ? " (win32)" : ""));
    // `*` may match nothing ("gunluk-.tsbak"), but the literal suffix must end the name, so a
    // trailing ".tmp" fails.
    EXPECT_EQ(matches(c.name, c.pattern, c.windows), c.want);
  }
  EXPECT_TRUE(sorts_before("B", "a", false));
  EXPECT_FALSE(sorts_before("B", "a", true));
  // With folded names equal, "A" (0x41) sorts before "a" (0x61), and equal names never sort before
  // each other.
  EXPECT_TRUE(sorts_before("A", "a", true)) << "ties of folded names fall back to code order";
  EXPECT_FALSE(sorts_before("a", "a", true));
  EXPECT_TRUE(desktop::environment::is_windows("win32"));
  EXPECT_FALSE(desktop::environment::is_windows("linux"));
}

// A Turkish profile folder must reach SQLite, messages and the layout unchanged, in UTF-8.
TEST(FileNames, UnicodeTextAndPathsConvertBothWaysInUtf8) {
  for (const std::string text : {"C:\\Users\\Gülşen\\AppData\\Local", "/home/ığdır/veri", "ŞĞÜÖÇİ-öğrenci"}) {
    SCOPED_TRACE(text);
    const std::filesystem::path path = path_from_utf8(text);
    // The comparison goes through u8string, so it checks the UTF-8 bytes whatever the path's
    // native encoding.
    EXPECT_TRUE(path.u8string() == std::u8string(text.begin(), text.end()));
    EXPECT_EQ(name_bytes(path), text);
  }
}
