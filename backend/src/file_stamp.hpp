#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace backend::file_stamp {

namespace fs = std::filesystem;

using TimePoint = std::chrono::system_clock::time_point;
// Empty means the system clock.
using Clock = std::function<TimePoint()>;

TimePoint now(const Clock& clock);

// Local time as it goes into file names, "2025-03-15-143012": names of one kind sort by time.
std::string name_stamp(TimePoint time);

// Local time as the API shows it, "2025-03-15T14:30:12".
std::string display_stamp(TimePoint time);

// `dir` / prefix + name_stamp(time) + suffix; when that name, or the name with one of `companions`
// appended ("-wal"), is already taken, "-2", "-3", ... go before the suffix until none is.
fs::path unused_path(const fs::path& dir, std::string_view prefix, std::string_view suffix, TimePoint time,
                     std::initializer_list<std::string_view> companions = {});

}  // namespace backend::file_stamp
