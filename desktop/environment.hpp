#pragma once
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::environment {

using Environ = std::map<std::string, std::string>;

// The platform's name as the rest of the program compares it: "win32", "linux", "darwin".
std::string current_platform();

// Windows by name: "win32" and anything else the platform's name begins "win" with.
bool is_windows(std::string_view platform);

// The calendar fields of a moment in the local time zone (localtime_r / localtime_s).
std::tm local_tm(std::time_t seconds);

// The one place that reads and writes the real process environment.
Environ snapshot();
std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

#ifdef _WIN32
// UTF-8 to the UTF-16 that the wide Windows API takes.
std::wstring widen(const std::string& text);
#endif

// Missing and empty are the same: not set.
std::optional<std::string> value_of(const Environ& environ, const std::string& name);

}  // namespace desktop::environment
