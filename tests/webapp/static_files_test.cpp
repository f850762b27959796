/*
 * Checks how StaticFiles answers requests against a built front end in a temporary dist folder. It
 * covers which files are served and with what type and cache header, which paths get the JSON
 * not-found body, when ETags give 304, how methods other than GET and HEAD are answered, and what
 * happens without an index or above a size limit. Every request goes through the get helper into
 * serve, so query strings and headers take the same path a server would. The fixture constructs
 * files before SetUp writes anything, and later tests rewrite or delete files, so these tests only
 * pass if serve looks at the disk on each request.
 */
#include "webapp/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webapp;
using static_files::StaticFiles;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* INDEX = "<!doctype html><title>Tirvan</title>";
// The exact body every refused path must return, compared byte for byte, so any change to the
// server's error JSON, even in spacing or key order, fails the refusal test.
constexpr const char* NOT_FOUND = R"({"code": "not_found", "message": "Adres bulunamad\u0131.", "fields": {}})";

// Headers default to empty and are moved into the request, so callers can pass a braced list such
// as an If-None-Match header.
http::Response get(const StaticFiles& files, const std::string& target, http::Headers headers = {}) {
  return files.serve(http::make_request("GET", target, {.headers = std::move(headers)}));
}

// A built front end in dist/, with a secret beside it that must never be served.
class StaticFilesTest : public ::testing::Test {
 protected:
  // Builds each kind of entry the refusal cases need: a file whose name holds a backslash, an
  // empty directory, a link leaving dist, a link to nothing, a link staying inside dist, and a
  // FIFO. The secret sits one level above dist, so any escape by a single level would reach it.
  void SetUp() override {
    write_file(dist / "index.html", INDEX);
    write_file(dist / "assets/index-3f2a9c1b.js", "console.log(1)");
    write_file(dist / "assets/style.css", "body{}");
    write_file(dist / "favicon.ico", "ico");
    write_file(dist / "a\\b.txt", "backslash");
    fs::create_directories(dist / "sub/dir");
    write_file(dir / "secret.txt", "SECRET");
    fs::create_symlink(dir / "secret.txt", dist / "outside-link");
    fs::create_symlink(dir / "nothing-here", dist / "dangling");
    fs::create_symlink("assets/style.css", dist / "inside-link.css");
    // The FIFO case would test a missing file if mkfifo failed, so the test stops here instead of
    // passing for the wrong reason.
    ASSERT_EQ(::mkfifo((dist / "fifo").c_str(), 0600), 0);
  }

  TempDir dir;
  fs::path dist = dir / "dist";
  // Constructed during member initialisation, before SetUp runs, so dist is still empty at this
  // point.
  StaticFiles files{dist};
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndCaching) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
    const char* cache;
  };
  // Only the name-hashed script under assets gets the long immutable cache. A query string,
  // doubled slashes and an in-tree link still reach the file. Any path with no file falls back to
  // index.html, including a missing hashed-looking asset and a path below an existing file.
  const Case cases[] = {
      {"/", INDEX, "text/html; charset=utf-8", "no-cache"},
      {"/index.html", INDEX, "text/html; charset=utf-8", "no-cache"},
      {"/assets/index-3f2a9c1b.js", "console.log(1)", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/style.css?v=2", "body{}", "text/css; charset=utf-8", "no-cache"},
      {"/favicon.ico", "ico", "image/x-icon", "no-cache"},
      {"/inside-link.css", "body{}", "text/css; charset=utf-8", "no-cache"},
      {"//assets//style.css", "body{}", "text/css; charset=utf-8", "no-cache"},
      // Paths without a file are the page's own routes.
      {"/ogrenciler/12", INDEX, "text/html; charset=utf-8", "no-cache"},
      {"/assets/missing-12345678.js", INDEX, "text/html; charset=utf-8", "no-cache"},
      {"/index.html/x", INDEX, "text/html; charset=utf-8", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = get(files, c.target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), c.type);
    EXPECT_EQ(response.headers.get("Cache-Control"), c.cache);
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFilesTest, RefusesEverythingThatLeadsOutsideOrIsNoRegularFile) {
  // Covers dot segments raw and percent-encoded in either case, an encoded NUL, raw and encoded
  // backslashes, encoded slashes, links that leave dist or point nowhere, directories with and
  // without a trailing slash, and a FIFO. Unlike a plain missing path, none of these may fall back
  // to index.html.
  const char* targets[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/assets/%2E%2E/%2e%2e/secret.txt",
      "/./index.html",
      "/index.html%00.js",
      "/a%5cb.txt",
      "/a%5Cb.txt",
      "/a\\b.txt",
      "/..\\secret.txt",
      "/assets%2findex-3f2a9c1b.js",
      "/assets%2Findex-3f2a9c1b.js",
      "/outside-link",
      "/dangling",
      "/sub",
      "/sub/dir/",
      "/fifo",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto response = get(files, target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, NOT_FOUND);
  }
}

TEST_F(StaticFilesTest, AnswersAMatchingETagWith304) {
  const auto first = get(files, "/assets/index-3f2a9c1b.js");
  const auto etag = first.headers.get("ETag");
  ASSERT_TRUE(etag);
  // A strong ETag is quoted. The second request shows it is stable for unchanged content, and a
  // different file gets a different one.
  EXPECT_EQ(etag->front(), '"');
  EXPECT_EQ(get(files, "/assets/index-3f2a9c1b.js").headers.get("ETag"), etag);
  EXPECT_NE(get(files, "/assets/style.css").headers.get("ETag"), etag);

  // An exact match, the weak form, a match inside a list and the wildcard all count. A 304 still
  // repeats the ETag and the cache header.
  for (const std::string& header : std::vector<std::string>{*etag, "W/" + *etag, "\"other\", " + *etag, "*"}) {
    SCOPED_TRACE(header);
    const auto response = get(files, "/assets/index-3f2a9c1b.js", {{"If-None-Match", header}});
    EXPECT_EQ(response.status, 304);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.get("ETag"), etag);
    EXPECT_EQ(response.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  }
  EXPECT_EQ(get(files, "/assets/index-3f2a9c1b.js", {{"If-None-Match", "\"stale\""}}).status, 200);

  // New content under the same name is a new ETag, so the old one no longer gives 304.
  write_file(dist / "assets/index-3f2a9c1b.js", "console.log(2)");
  const auto changed = get(files, "/assets/index-3f2a9c1b.js", {{"If-None-Match", *etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.get("ETag"), etag);
}

TEST_F(StaticFilesTest, HeadHasNoBodyAndOtherMethodsAre405) {
  // HEAD keeps the headers of a GET, including the content type, but leaves the body empty.
  const auto head = files.serve(http::make_request("HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
  const auto post = files.serve(http::make_request("POST", "/"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
}

TEST_F(StaticFilesTest, WithoutAFrontEndOrIndexEverythingIs404) {
  // No folder at all and a folder that does not exist both give 404 rather than an exception.
  EXPECT_EQ(get(StaticFiles(std::nullopt), "/").status, 404);
  EXPECT_EQ(get(StaticFiles(dir / "not-built"), "/").status, 404);
  // Without index.html the fallback has nothing to serve, so the root and a page route are 404
  // while a real file is still served.
  fs::remove(dist / "index.html");
  EXPECT_EQ(get(files, "/").status, 404);
  EXPECT_EQ(get(files, "/ogrenciler/12").status, 404);
  EXPECT_EQ(get(files, "/favicon.ico").status, 200);
}

TEST_F(StaticFilesTest, LeavesFilesAboveTheSizeLimitUnread) {
  // With max_bytes 6, style.css (six bytes) is served, but the fourteen-byte script is refused as
  // not found rather than truncated.
  const StaticFiles small(dist, {.max_bytes = 6});
  EXPECT_EQ(get(small, "/assets/style.css").status, 200);
  EXPECT_EQ(get(small, "/assets/index-3f2a9c1b.js").status, 404);
}

TEST(StaticFileNames, TellsHashedAssetsAndContentTypes) {
  struct Case {
    const char* path;
    bool hashed;
  };
  // A hashed name needs the assets/ prefix, so the same name at the top or under another folder is
  // not hashed. Nested folders below assets are allowed, and a plain dashed name such as
  // my-component is not hashed.
  const Case cases[] = {
      {"assets/index-3f2a9c1b.js", true},
      {"assets/vendor-BQx2_3kL.css", true},
      {"assets/fonts/inter-a-b_cdef.woff2", true},
      {"assets/style.css", false},
      {"assets/my-component.js", false},
      {"index-3f2a9c1b.js", false},
      {"other/index-3f2a9c1b.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(static_files::is_hashed_asset(c.path), c.hashed);
  }
  // The type comes from the extension, matched without regard to case. An unknown extension, or
  // none, gives application/octet-stream.
  EXPECT_EQ(static_files::content_type("a/B.SVG"), "image/svg+xml");
  EXPECT_EQ(static_files::content_type("x.woff2"), "font/woff2");
  EXPECT_EQ(static_files::content_type("x.unknown"), "application/octet-stream");
  EXPECT_EQ(static_files::content_type("Makefile"), "application/octet-stream");
}

}  // namespace
