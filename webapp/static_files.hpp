#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "webapp/http.hpp"

namespace webapp::static_files {

inline constexpr std::uintmax_t DEFAULT_MAX_BYTES = 64u * 1024u * 1024u;
inline constexpr const char* INDEX_FILE = "index.html";
inline constexpr const char* NO_CACHE = "no-cache";
inline constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";

struct Options {
  std::uintmax_t max_bytes = DEFAULT_MAX_BYTES;  // a larger file is not served
};

// "text/javascript; charset=utf-8" for "x.js"; "application/octet-stream" for what it does not know.
std::string content_type(const std::filesystem::path& file);

// A bundler's hashed output such as "assets/index-3f2a9c1b.js": its content never changes under that name.
bool is_hashed_asset(std::string_view relative_path);

// The built front end. Serves only regular files inside `root` (symbolic links that lead outside,
// "..", NUL, backslashes and encoded slashes are 404); a path without a file gets index.html so that
// the page's own routing can take over.
class StaticFiles {
 public:
  explicit StaticFiles(std::optional<std::filesystem::path> root, Options options = {});
  // GET and HEAD; other methods get 405.
  http::Response serve(const http::Request& request) const;

 private:
  std::optional<std::filesystem::path> root_;
  Options options_;
};

}  // namespace webapp::static_files
