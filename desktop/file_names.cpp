/*
 * Converts paths to and from UTF-8 byte strings and compares file names under each platform's
 * rules. With `windows` set, ASCII letters are lowercased through fold_case before a name is
 * matched against a single-star pattern or ordered; otherwise bytes compare exactly.
 */
#include "desktop/file_names.hpp"

#include <algorithm>

namespace desktop::file_names {
namespace {

std::string fold_case(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return folded;
}

}  // namespace

std::string name_bytes(const std::filesystem::path& name) {
  const std::u8string text = name.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool matches(const std::string& name, std::string_view pattern, bool windows) {
  const std::size_t star = pattern.find('*');
  const std::string_view prefix = pattern.substr(0, star);
  // Only the first star splits the pattern; any later star stays literal inside the suffix.
  const std::string_view suffix = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  if (star == std::string_view::npos) return windows ? fold_case(name) == fold_case(pattern) : name == pattern;
  const std::string candidate = windows ? fold_case(name) : name;
  const std::string want_prefix = windows ? fold_case(prefix) : std::string(prefix);
  const std::string want_suffix = windows ? fold_case(suffix) : std::string(suffix);
  // The size test keeps prefix and suffix from overlapping: "ab*ba" against "aba" starts and ends
  // right but fails, since 3 < 2 + 2.
  return candidate.size() >= want_prefix.size() + want_suffix.size() && candidate.starts_with(want_prefix) &&
         candidate.ends_with(want_suffix);
}

bool sorts_before(const std::string& left, const std::string& right, bool windows) {
  if (windows) {
    const std::string folded_left = fold_case(left), folded_right = fold_case(right);
    if (folded_left != folded_right) return folded_left < folded_right;
  }
  // For example, "Readme" and "readme" fold equal on Windows, so this falls back to 'R' (0x52) <
  // 'r' and "Readme" comes first.
  return left < right;
}

}  // namespace desktop::file_names
