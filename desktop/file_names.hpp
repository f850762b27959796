#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop::file_names {

// File-name rules of the platform the names are for (`windows`: environment::is_windows): Windows
// matches and orders names without regard to letter case (ASCII folding is enough for the names we
// make), other systems by code point.

// A name's, or a whole path's, UTF-8 bytes whatever the platform's path encoding: for SQLite, for
// messages and for log lines (path.string() is the ANSI code page on Windows).
std::string name_bytes(const std::filesystem::path& name);

// The path a UTF-8 text names, whatever the platform's path encoding (on Windows a path made from a
// plain string reads it in the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

// `name` against a "prefix*suffix" pattern.
bool matches(const std::string& name, std::string_view pattern, bool windows);

// True when `left` sorts before `right`. On Windows ties of folded names fall back to code-point
// order, so the order stays deterministic.
bool sorts_before(const std::string& left, const std::string& right, bool windows);

}  // namespace desktop::file_names
