/*
 * Serves the built front end from one directory for GET and HEAD. A request is first screened on
 * its raw and decoded path, then its segments are rebuilt into a relative path. locate() stats and
 * canonicalizes that path under the canonical root. A missing file falls back to index.html, while
 * a refused one is always 404. The content is read with a size bound, hashed into an ETag and
 * answered with 304 when If-None-Match matches. Cache-Control depends on whether the relative path
 * looks like a bundler-hashed asset.
 */
#include "webapp/static_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/file_reader.hpp"
#include "webapp/router.hpp"

namespace webapp::static_files {
namespace {

namespace fs = std::filesystem;

// Missing leads to the index.html fallback, Refused straight to 404.
enum class Lookup { Found, Missing, Refused };

struct Found {
  Lookup kind = Lookup::Missing;
  fs::path file;          // canonical
  std::string relative;   // "assets/index-3f2a9c1b.js"
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares whole path components. The file must have the root as a prefix plus at least one more
// component, so the root itself is not "inside".
bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  return f != file.end();
}

// Where a decoded relative path leads inside `root` (itself canonical).
Found locate(const fs::path& root, const std::string& relative) {
  std::error_code error;
  const fs::path candidate = root / relative;
  const fs::file_status status = fs::status(candidate, error);
  // Any stat error also lands here, so an unreadable entry is treated as missing and gets the
  // page.
  if (error || status.type() == fs::file_type::not_found) {
    // A dangling link is refused rather than answered with the page.
    const auto link = fs::symlink_status(candidate, error);
    if (!error && link.type() == fs::file_type::symlink) return {Lookup::Refused, {}, relative};
    return {Lookup::Missing, {}, relative};
  }
  const fs::path real = fs::canonical(candidate, error);
  // canonical follows every link, so a link inside the root that points outside fails this test.
  if (error || !inside(root, real)) return {Lookup::Refused, {}, relative};
  // A directory such as "/assets/" is refused (404), not answered with index.html.
  if (status.type() != fs::file_type::regular) return {Lookup::Refused, {}, relative};
  return {Lookup::Found, real, relative};
}

Found resolve(const fs::path& root, const http::Request& request) {
  // Encoded slashes are checked on the raw path, lowercased so that %2F and %2f are both caught;
  // after decoding they could not be told from real separators.
  const std::string raw = lower_ascii(request.raw_path());
  if (raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos) return {Lookup::Refused, {}, {}};
  const std::string& path = request.path;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return {Lookup::Refused, {}, {}};
  if (path.empty() || path.front() != '/') return {Lookup::Refused, {}, {}};

  std::string relative;
  std::string_view rest(path);
  // Empty segments are dropped, so "//assets///x.js" becomes "assets/x.js".
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") return {Lookup::Refused, {}, {}};
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  // "/" and "///" both ask for index.html.
  if (relative.empty()) relative = INDEX_FILE;
  return locate(root, relative);
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Absent when the file cannot be read as a regular file of at most `max_bytes`. The path is already
// canonical, so a link put in its place since is refused rather than followed.
std::optional<std::string> read_bounded(const fs::path& file, std::uintmax_t max_bytes) {
  // Only std::filesystem::filesystem_error becomes absent; any other exception from the reader
  // reaches the caller.
  try {
    const auto bytes = base::file_reader::read_file(file, {.max_bytes = max_bytes, .follow_links = false});
    return std::string(bytes.begin(), bytes.end());
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// Splits on commas and trims spaces and tabs. "*" matches anything, and a "W/" prefix is dropped
// before comparing, so W/"abc" matches the ETag "abc".
bool etag_matches(const std::string& header, const std::string& etag) {
  std::string_view rest(header);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

http::Response not_found() { return router::error_response(404, "not_found", router::NOT_FOUND_MESSAGE); }

}  // namespace

std::string content_type(const fs::path& file) {
  // The array size must equal the number of entries listed.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // Lowercased first, so "APP.JS" gets the same type as "app.js".
  const std::string extension = lower_ascii(file.extension().string());
  for (const auto& [known, type] : types) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_hashed_asset(std::string_view relative_path) {
  // Only the bundler's output folder; elsewhere "my-settings.js" is an ordinary name.
  if (!relative_path.starts_with("assets/")) return false;
  const std::string_view name = relative_path.substr(relative_path.rfind('/') + 1);
  // "<stem>-<8 characters of the hash alphabet>.<extension>"
  const size_t dot = name.rfind('.');
  // Example "index-3f2a9c1b.js": dot is 14, name[5] is '-' and the hash is "3f2a9c1b". dot >= 10
  // leaves at least one stem character before the '-', and an empty extension is rejected.
  if (dot == std::string_view::npos || dot < 10 || dot + 1 == name.size()) return false;
  const std::string_view extension = name.substr(dot + 1);
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const std::string_view hash = name.substr(dot - 8, 8);
  return name[dot - 9] == '-' && std::all_of(extension.begin(), extension.end(), alnum) &&
         std::all_of(hash.begin(), hash.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

StaticFiles::StaticFiles(std::optional<fs::path> root, Options options) : root_(std::move(root)), options_(options) {}

http::Response StaticFiles::serve(const http::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    http::Response response = router::error_response(405, "method_not_allowed", router::METHOD_NOT_ALLOWED_MESSAGE);
    response.headers.set("Allow", "GET, HEAD");
    return response;
  }
  if (!root_) return not_found();
  // Resolved per request: the front end may be built or replaced while the program runs.
  std::error_code error;
  const fs::path root = fs::canonical(*root_, error);
  if (error || !fs::is_directory(root, error)) return not_found();
  Found found = resolve(root, request);
  if (found.kind == Lookup::Refused) return not_found();
  // The fallback is located anew, so found.relative becomes "index.html" and the page is sent with
  // no-cache.
  if (found.kind == Lookup::Missing) {
    found = locate(root, INDEX_FILE);
    if (found.kind != Lookup::Found) return not_found();
  }
  auto content = read_bounded(found.file, options_.max_bytes);
  if (!content) return not_found();

  http::Response response;
  // The ETag is the content hash as 16 quoted hex digits, so it changes only when the bytes
  // change.
  const std::string etag = fmt::format("\"{:016x}\"", fnv1a(*content));
  response.headers.set("ETag", etag);
  // ETag and Cache-Control are set before the 304 check, so a 304 carries them too, but no body or
  // Content-Type.
  response.headers.set("Cache-Control", is_hashed_asset(found.relative) ? IMMUTABLE : NO_CACHE);
  const auto if_none_match = request.header("If-None-Match");
  if (if_none_match && etag_matches(*if_none_match, etag)) {
    response.status = 304;
    return response;
  }
  response.headers.set("Content-Type", content_type(found.file));
  response.headers.set("X-Content-Type-Options", "nosniff");
  // HEAD gets the same headers as GET but no body.
  if (request.method == "GET") response.body = std::move(*content);
  return response;
}

}  // namespace webapp::static_files
