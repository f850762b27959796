/*
 * Tests the version helpers. These are the ordering and parts of version_key, the order in which
 * get_app_version takes its sources, the exact bytes of the version stamp file, how reading a
 * stamp refuses bad files, and ensure_stamp_compatible, which refuses only a stamp newer than the
 * running version. Clock, platform, environment and resource root are passed in through option
 * structs, and the time zone is switched through TZ, so every result is fixed.
 */
#include "desktop/version.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "desktop/errors.hpp"
#include "support/test_support.hpp"

using namespace desktop::version;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Two version strings and the expected result of comparing their keys, left against right.
struct OrderCase {
  std::string_view left, right;
  std::strong_ordering want;
};

constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;

// Numbers compare by value and ignore leading zeros; missing parts count as zero; text is compared
// without regard to case; a pre-release sorts below its release.
const OrderCase kOrder[] = {
    {"1.0.0-dev", "1.0.0", kLess},
    {"1.0.0-beta.9", "1.0.0-beta.10", kLess},
    {"1.0.0-beta.10", "1.0.0-beta.010", kEqual},
    {"1.0.0-rc.1", "1.0.0-rc1", kEqual},
    {"1.0.0-Alpha", "1.0.0-alpha", kEqual},
    {"1.0.0-1", "1.0.0-alpha", kLess},
    {"1.0.0-alpha", "1.0.0-alpha.1", kLess},
    {"1.0.0-beta", "1.0.0-rc", kLess},
    {"1.0.0-rc", "1.0.0-rc-1", kLess},
    {"1.9.9", "1.10.0", kLess},
    {"1.0", "1.0.0.0", kEqual},
    {"1.0.0.0.7", "1.0.0", kEqual},
    {"1.2rc3", "1.2.0", kEqual},
    {"ver1.2", "0.1.2", kGreater},
    {"1.0.0-", "1.0.0", kEqual},
    {"2.0.0-beta", "1.9.9", kGreater},
    {"", "0.0.0", kEqual},
    // Beyond the table: white space, huge numbers, odd text.
    {"  1.2.3 \n", "1.2.3", kEqual},
    {"1. 2 .3", "1.2.3", kEqual},
    {"1..3", "1.0.3", kEqual},
    {"007.1", "7.1", kEqual},
    {"99999999999999999999999.0", "18446744073709551615.0", kGreater},
    {"1.0.0-beta.99999999999999999999", "1.0.0-beta.100000000000000000000", kLess},
    {"1.0.0-beta.00000000000000000000000001", "1.0.0-beta.1", kEqual},
    {"1.0.0-ş", "1.0.0-z", kGreater},
    {"1.0.0-a b", "1.0.0-a", kGreater},
    {"\xff\xfe", "0", kEqual},
};

}  // namespace

TEST(VersionKey, OrdersVersionsNaturally) {
  for (const auto& c : kOrder) {
    SCOPED_TRACE(fmt::format("'{}' <=> '{}'", c.left, c.right));
    EXPECT_EQ(version_key(c.left) <=> version_key(c.right), c.want);
    // Checks the reverse direction by turning want into -1, 0 or 1 and comparing 0 with it. For
    // example, less becomes -1, and 0 <=> -1 is greater.
    EXPECT_EQ(version_key(c.right) <=> version_key(c.left), 0 <=> (c.want < 0 ? -1 : c.want > 0 ? 1 : 0));
  }
}

TEST(VersionKey, SplitsIntoNumbersFlagAndPreReleaseItems) {
  // The key has three release slots, and a part that is not given has empty digits. The
  // pre-release is lowercased into "rc", the number 3, and the text "-x".
  const VersionKey key = version_key("2.10-RC.3-x");
  EXPECT_EQ(key.release[0].digits(), "2");
  EXPECT_EQ(key.release[1].digits(), "10");
  EXPECT_EQ(key.release[2].digits(), "");
  EXPECT_EQ(key.release_flag, 0);
  ASSERT_EQ(key.pre_release.size(), 3u);
  EXPECT_EQ(key.pre_release[0].text, "rc");
  EXPECT_EQ(key.pre_release[1].number.digits(), "3");
  EXPECT_EQ(key.pre_release[2].text, "-x");
}

TEST(AppVersion, EnvironmentThenVersionFileThenFallback) {
  TempDir temp;
  // Four roots: one with a version file, one whose file holds only white space, one with no file,
  // and one whose file is not valid UTF-8.
  const fs::path with_file = temp / "dolu", empty_file = temp / "bos", no_file = temp / "yok", bad = temp / "bozuk";
  test_support::write_file(with_file / "VERSION", " 1.4.2\n");
  test_support::write_file(empty_file / "VERSION", " \n\t");
  test_support::write_file(bad / "VERSION", "1.0\xff");
  fs::create_directories(no_file);
  const struct {
    const char* name;
    desktop::environment::Environ environ;
    fs::path root;
    std::string want;
  } cases[] = {
      {"variable wins", {{"TS_APP_VERSION", "  2.0.0 "}}, with_file, "2.0.0"},
      {"white-space variable gives the empty version", {{"TS_APP_VERSION", "  "}}, with_file, ""},
      {"empty variable falls through", {{"TS_APP_VERSION", ""}}, with_file, "1.4.2"},
      {"version file", {}, with_file, "1.4.2"},
      {"empty file", {}, empty_file, "0.0.0"},
      {"missing file", {}, no_file, "0.0.0"},
      {"file not in UTF-8", {}, bad, "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_app_version({.environ = c.environ, .resource_root = c.root}), c.want);
  }
}

// With no resource_root given, the default root is used. The empty Environ keeps a real
// TS_APP_VERSION out of the result.
TEST(AppVersion, TheSourceTreeCarriesAVersionFile) {
  EXPECT_NE(get_app_version({.environ = desktop::environment::Environ{}}), "0.0.0");
}

namespace {

// Builds the instant with timegm, so it is in UTC whatever TZ holds.
std::chrono::system_clock::time_point at(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Switches the process's time zone for one test.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ after it changes.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  test_support::ScopedEnv env_;
};

}  // namespace

TEST(VersionStampFile, IsWrittenByteForByte) {
  TempDir temp;
  // The instant is 05:15:02 UTC. In POSIX TZ strings the sign is inverted, so "<+03>-3" gives
  // 08:15:02+03:00 and "<-0330>3:30" gives 01:45:02-03:30.
  const auto when = at(2026, 3, 2, 5, 15, 2);
  const struct {
    const char* zone;
    const char* platform;
    std::string version;
    std::string want;
  } cases[] = {
      {"UTC0", "linux", "1.2.0", "{\n  \"app_version\": \"1.2.0\",\n  \"written_at\": \"2026-03-02T05:15:02+00:00\"\n}"},
      {"<+03>-3", "win32", "1.2.0",
       "{\r\n  \"app_version\": \"1.2.0\",\r\n  \"written_at\": \"2026-03-02T08:15:02+03:00\"\r\n}"},
      {"<-0330>3:30", "linux", "2.0-öğ\"\\\n",
       "{\n  \"app_version\": \"2.0-öğ\\\"\\\\\\n\",\n  \"written_at\": \"2026-03-02T01:45:02-03:30\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    const fs::path path = temp / "alt" / "surum.json";
    // The clock is injected so written_at is always the same instant.
    write_version_stamp(path, c.version, {.platform = c.platform, .now = [&] { return when; }});
    EXPECT_EQ(test_support::read_file(path), c.want);
  }
}

TEST(VersionStampFile, ReadsBackWhatWasWritten) {
  TempDir temp;
  write_version_stamp(temp / "surum.json", "1.3.0-beta.2");
  const auto stamp = read_version_stamp(temp / "surum.json");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->app_version, "1.3.0-beta.2");
  // Default options use the real clock, so only the length of the timestamp format is checked.
  EXPECT_EQ(stamp->written_at.size(), std::string("2026-03-02T08:15:02+03:00").size());
}

// app_version is trimmed and must be non-empty. Numbers become their text, such as 2 giving "2"
// and 1.5 giving "1.5". written_at is kept untrimmed and defaults to "". A byte-order mark,
// trailing text or a non-object makes the file unreadable.
TEST(VersionStampFile, RefusesEverythingThatIsNotAUsableStamp) {
  TempDir temp;
  const struct {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::optional<VersionStamp> want;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"not UTF-8", "{\"app_version\": \"1.0\xff\"}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"app_version\": \"1.0\"}", std::nullopt},
      {"not JSON", "sürüm 1.0", std::nullopt},
      {"empty file", "", std::nullopt},
      {"array", "[]", std::nullopt},
      {"string", "\"1.0\"", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"white-space version", "{\"app_version\": \"  \"}", std::nullopt},
      {"null", "{\"app_version\": null}", std::nullopt},
      {"false", "{\"app_version\": false}", std::nullopt},
      {"zero", "{\"app_version\": 0}", std::nullopt},
      {"empty array", "{\"app_version\": []}", std::nullopt},
      {"empty member object", "{\"app_version\": {}}", std::nullopt},
      {"trailing garbage", "{\"app_version\": \"1.0\"} x", std::nullopt},
      {"plain", "{\"app_version\": \" 1.0 \", \"written_at\": \" dün \"}", VersionStamp{"1.0", " dün "}},
      {"number", "{\"app_version\": 2}", VersionStamp{"2", ""}},
      {"decimal", "{\"app_version\": 1.5, \"written_at\": 7}", VersionStamp{"1.5", "7"}},
      {"duplicate keys keep the last", "{\"app_version\": \"1\", \"app_version\": \"3\"}", VersionStamp{"3", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file named after it, so no case sees another's content.
    const fs::path path = temp / (std::string(c.name) + ".json");
    if (c.content) test_support::write_file(path, *c.content);
    EXPECT_EQ(read_version_stamp(path), c.want);
  }
}

// Found by fuzzing: writing a deeply nested member out in its text form overflowed the stack.
TEST(VersionStampFile, MembersNestedTooDeeplyToWriteOutCountAsEmpty) {
  TempDir temp;
  // Wraps inner in depth copies of open and close.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view inner,
                         std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const struct {
    const char* name;
    std::string content;
    std::optional<VersionStamp> want;
  } cases[] = {
      {"array 200000 deep", "{\"app_version\": " + nested(200000, "[", "", "]") + "}", std::nullopt},
      {"object 200000 deep", "{\"app_version\": " + nested(200000, "{\"a\":", "1", "}") + "}", std::nullopt},
      // Far larger than a stamp may be: unreadable as a whole.
      {"written_at 200000 deep",
       "{\"app_version\": \"1.0\", \"written_at\": " + nested(200000, "[", "", "]") + "}", std::nullopt},
      {"written_at 101 levels", "{\"app_version\": \"1.0\", \"written_at\": " + nested(101, "[", "", "]") + "}",
       VersionStamp{"1.0", ""}},
      {"100 levels still written out", "{\"app_version\": " + nested(100, "[", "7", "]") + "}",
       VersionStamp{nested(100, "[", "7", "]"), ""}},
      {"101 levels", "{\"app_version\": " + nested(101, "[", "7", "]") + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp / "surum.json";
    test_support::write_file(path, c.content);
    EXPECT_EQ(read_version_stamp(path), c.want);
    // Whatever the reading gives, the compatibility check must not throw on these files.
    EXPECT_NO_THROW(ensure_stamp_compatible(path, "1.0"));
  }
}

TEST(StampCompatibility, OnlyANewerStampStopsTheStart) {
  TempDir temp;
  const fs::path path = temp / "surum.json";
  const struct {
    std::optional<std::string> stamp;
    std::string running;
    bool refused;
  } cases[] = {
      {std::nullopt, "1.0.0", false},       {"1.0.0", "1.0.0-beta", true}, {"1.0.0-beta", "1.0.0", false},
      {"1.0.0", "1.0", false},              {"1.1.0", "1.0.9", true},      {"1.0.0", "1.0.1", false},
      {"", "0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp.value_or("(none)") + " vs " + c.running);
    // Removed before each case, so the case with no stamp really has no file.
    fs::remove(path);
    if (c.stamp) test_support::write_file(path, "{\"app_version\": \"" + *c.stamp + "\"}");
    if (!c.refused) {
      EXPECT_NO_THROW(ensure_stamp_compatible(path, c.running));
      continue;
    }
    try {
      ensure_stamp_compatible(path, c.running);
      ADD_FAILURE() << "not refused";
    } catch (const desktop::errors::SchemaTooNewError& error) {
      EXPECT_EQ(error.message(), fmt::format("Bu veri, programın daha yeni bir sürümüyle ({}) oluşturulmuş. "
                                             "Çalışan sürüm: {}.",
                                             *c.stamp, c.running));
      EXPECT_EQ(error.hint(),
                "Veriyi bozmamak için program açılmadı. Bu bilgisayardaki programı güncel sürüme yükseltip "
                "yeniden açın.");
    }
  }
}

TEST(VersionStampFile, AFileSystemErrorReachesTheCaller) {
  TempDir temp;
  test_support::write_file(temp / "dosya", "");
  // The parent path is a regular file, so the stamp cannot be created there, and the filesystem
  // error reaches the caller unchanged.
  EXPECT_THROW(write_version_stamp(temp / "dosya" / "surum.json", "1.0"), fs::filesystem_error);
}
