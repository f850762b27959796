/*
 * Turns time points into local-time stamps for file names and display, and finds a stamped path in
 * a directory that no entry, nor any companion name beside it, occupies yet.
 */
#include "backend/src/file_stamp.hpp"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

namespace backend::file_stamp {
namespace {

// Breaks whole seconds down in the local zone with the platform's reentrant call, so threads share
// no static buffer.
std::tm local_tm(TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return local;
}

// Any entry of that name counts, also a dangling link. A name whose status cannot be read is left to
// the writer, which then reports why.
bool taken(const fs::path& path) {
  std::error_code code;
  const fs::file_type type = fs::symlink_status(path, code).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace

TimePoint now(const Clock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

std::string name_stamp(TimePoint time) {
  const std::tm t = local_tm(time);
  // tm_year counts from 1900 and tm_mon from zero; every field is zero-padded so equal-length
  // names sort by time.
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string display_stamp(TimePoint time) {
  const std::tm t = local_tm(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

fs::path unused_path(const fs::path& dir, std::string_view prefix, std::string_view suffix, TimePoint time,
                     std::initializer_list<std::string_view> companions) {
  const std::string stem = std::string(prefix) + name_stamp(time);
  for (int attempt = 1;; ++attempt) {
    // The loop has no bound and returns only on a free name: stem "db-onceki-2025-03-15-143012",
    // suffix ".sqlite3", attempt 2 gives "db-onceki-2025-03-15-143012-2.sqlite3".
    const std::string name =
        attempt == 1 ? stem + std::string(suffix) : fmt::format("{}-{}{}", stem, attempt, suffix);
    const fs::path candidate = dir / name;
    bool free = !taken(candidate);
    for (const std::string_view companion : companions)
      free = free && !taken(with_suffix(candidate, companion));
    if (free) return candidate;
  }
}

}  // namespace backend::file_stamp
