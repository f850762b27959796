// Reads any bytes as the version stamp: never an exception; a stamp that reads gives a non-empty,
// trimmed version, and that version written by write_version_stamp reads back unchanged (unless the
// written stamp is larger than a stamp may be).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "desktop/version.hpp"
#include "fuzz_support.hpp"

namespace version = desktop::version;
using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto stamp = fuzz_support::scratch_dir() / "surum.json";
  static const auto rewritten = fuzz_support::scratch_dir() / "yeniden.json";
  fuzz_support::write_file(stamp, data, size);
  const auto read = version::read_version_stamp(stamp);
  if (!read) return 0;

  const std::string_view blanks = " \t\n\r\f\v";
  const std::string& value = read->app_version;
  check(!value.empty(), "empty version accepted");
  check(blanks.find(value.front()) == std::string_view::npos &&
            blanks.find(value.back()) == std::string_view::npos,
        "version not trimmed");
  version::write_version_stamp(
      rewritten, value, {.platform = "linux", .now = [] { return std::chrono::system_clock::time_point{}; }});
  const auto again = version::read_version_stamp(rewritten);
  // A member written out in its text form can grow past what a stamp may hold; that one reads as none.
  if (std::filesystem::file_size(rewritten) > version::MAX_STAMP_BYTES) {
    check(!again.has_value(), "a stamp larger than the bound was read");
    return 0;
  }
  check(again.has_value() && again->app_version == value, "written version does not read back");
  return 0;
}
