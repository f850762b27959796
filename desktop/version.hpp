#pragma once
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/environment.hpp"

namespace desktop::version {

inline constexpr const char* ENV_APP_VERSION = "TS_APP_VERSION";
inline constexpr const char* VERSION_FILE_NAME = "VERSION";
inline constexpr const char* FALLBACK_VERSION = "0.0.0";
// Both files hold one short version; a larger one counts as unreadable.
inline constexpr std::size_t MAX_VERSION_FILE_BYTES = 4096;
inline constexpr std::size_t MAX_STAMP_BYTES = 4096;

struct VersionStamp {
  std::string app_version;
  std::string written_at;
  bool operator==(const VersionStamp&) const = default;
};

// A non-negative integer of any length, kept as its decimal digits without leading zeros, so
// that numbers beyond 64 bits still order exactly by value (longer is larger, then digit by digit).
class Number {
 public:
  Number() = default;
  explicit Number(std::string_view digits);
  const std::string& digits() const noexcept { return digits_; }
  std::strong_ordering operator<=>(const Number& other) const;
  bool operator==(const Number& other) const = default;

 private:
  std::string digits_;  // empty for zero
};

struct PreReleaseItem {
  enum class Kind { Number = 0, Text = 1 };
  Kind kind;
  Number number;
  std::string text;  // lower-cased; compared by byte, which is code-point order in UTF-8

  std::strong_ordering operator<=>(const PreReleaseItem& other) const;
  bool operator==(const PreReleaseItem& other) const;
};

struct VersionKey {
  std::array<Number, 4> release;
  int release_flag = 1;  // 0 pre-release, 1 release
  std::vector<PreReleaseItem> pre_release;

  std::strong_ordering operator<=>(const VersionKey& other) const;
  bool operator==(const VersionKey& other) const;
};

VersionKey version_key(std::string_view value);

struct VersionOptions {
  std::optional<environment::Environ> environ;
  std::optional<std::filesystem::path> resource_root;
};

std::string get_app_version(const VersionOptions& options = {});

std::optional<VersionStamp> read_version_stamp(const std::filesystem::path& path);

struct WriteOptions {
  std::optional<std::string> platform;  // line ends: CR LF on Windows
  std::function<std::chrono::system_clock::time_point()> now;
};

void write_version_stamp(const std::filesystem::path& path, const std::string& app_version,
                         const WriteOptions& options = {});

// Refuses data written by a newer version; a missing or unreadable stamp never blocks.
void ensure_stamp_compatible(const std::filesystem::path& path, const std::string& app_version);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" in local time, never "Z".
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace desktop::version
