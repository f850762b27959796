/*
 * Checks session token generation, the window address built from a base URL and a token, and the
 * guard middleware that admits requests only with the session token. Guarded wraps a counting
 * handler in middleware made with an environment lookup that returns kToken, so each case shows
 * whether the application ran. The cases also check the fixed refusal body and the cookie and
 * cache header. Finally, the factory must decline when no token is set.
 */
#include "desktop/session_guard.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace desktop::session_guard;

TEST(SessionToken, Is43UrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  // Across 64 draws, each token is checked for length and alphabet, and the set detects any
  // repeat.
  for (int i = 0; i < 64; ++i) {
    const std::string token = generate_session_token();
    ASSERT_EQ(token.size(), 43u);
    for (const char c : token) {
      // The cast keeps isalnum away from negative char values, where its behaviour is undefined.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Any run of trailing slashes becomes a single "/" before "?t=". Unreserved characters stay as
// they are, and the rest become uppercase percent escapes, with ö written as its UTF-8 bytes C3
// B6.
TEST(WindowUrl, DropsTrailingSlashesAndPercentEncodesTheToken) {
  const struct {
    const char* base;
    const char* token;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:5000", "abc-_~.XYZ09", "http://127.0.0.1:5000/?t=abc-_~.XYZ09"},
      {"http://127.0.0.1:5000///", "a", "http://127.0.0.1:5000/?t=a"},
      {"http://127.0.0.1:5000/", "a/b+c=d ö&", "http://127.0.0.1:5000/?t=a%2Fb%2Bc%3Dd%20%C3%B6%26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(window_url(c.base, c.token), c.want);
  }
  const std::string token = generate_session_token();
  // A generated token needs no escaping, so it appears verbatim.
  EXPECT_EQ(window_url("http://127.0.0.1:1/", token), "http://127.0.0.1:1/?t=" + token);
}

namespace {

namespace http = webapp::http;

const std::string kToken = "dogru-belirtec-0123456789abcdefghijklmnopqrstu";

// The guard around a handler that counts its calls and answers with `status`.
struct Guarded {
  // Counts how often the guard let a request through to the application.
  int calls = 0;
  int status = 200;
  // The factory result is dereferenced because its lookup always returns a non-empty token. The
  // application sets no-cache so the test can see when the guard replaces it.
  http::Handler handler = *middleware_factory({.getenv = [](const std::string&) { return kToken; }})(
      [this](const http::Request&) {
        ++calls;
        http::Response response{.status = status, .body = "uygulama"};
        response.headers.set("Cache-Control", "no-cache");
        return response;
      });
};

}  // namespace

TEST(SessionGuard, RefusalIsTheFixedBodyWithLowerCaseEscapes) {
  const http::Response refused = denied();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body,
            "{\"code\": \"forbidden\", \"message\": \"Bu iste\\u011fe izin verilmedi. Program penceresini kapat\\u0131p "
            "yeniden a\\u00e7\\u0131n; verilere yaln\\u0131zca program\\u0131n kendi penceresinden "
            "eri\\u015filebilir.\", \"fields\": {}}");
}

// A cookie is taken before the query, and an empty cookie value falls through to the query. A
// repeated t uses its last value, and the match is exact in length and letter case.
TEST(SessionGuard, TakesTheFirstNonEmptyCarrierAndSetsTheCookieOnlyFromTheQuery) {
  const struct {
    const char* name;
    std::string target;
    http::Headers headers;
    bool passes;
    bool cookie_set;
  } cases[] = {
      {"nothing", "/api/v1/x/", {}, false, false},
      {"query", "/?t=" + kToken, {}, true, true},
      {"cookie", "/", {{"Cookie", "ts_oturum=" + kToken}}, true, false},
      {"header, any case", "/", {{"x-ts-token", kToken}}, true, false},
      {"stale cookie wins over the right query", "/?t=" + kToken, {{"Cookie", "ts_oturum=eski"}}, false, false},
      {"empty cookie counts as absent", "/?t=" + kToken, {{"Cookie", "ts_oturum="}}, true, true},
      {"last repeat of the query counts", "/?t=yanlis&t=" + kToken, {}, true, true},
      {"first repeat is not enough", "/?t=" + kToken + "&t=yanlis", {}, false, false},
      {"other letter case", "/?t=DOGRU" + kToken.substr(5), {}, false, false},
      {"one character short", "/?t=" + kToken.substr(1), {}, false, false},
      {"non-ASCII", "/?t=%C3%B6" + kToken.substr(1), {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded guarded;
    const http::Response response = guarded.handler(http::make_request("GET", c.target, {.headers = c.headers}));
    // A refused request never reaches the application, so its count stays 0.
    EXPECT_EQ(guarded.calls, c.passes ? 1 : 0);
    if (!c.passes) {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.body, denied().body);
      EXPECT_TRUE(response.cookies.empty());
      continue;
    }
    EXPECT_EQ(response.body, "uygulama");
    // A browser's disk cache files an answer under its address, which then holds the token.
    EXPECT_EQ(response.headers.get_all("Cache-Control"),
              std::vector<std::string>{c.cookie_set ? "no-store" : "no-cache"});
    const http::Cookie* cookie = response.find_cookie("ts_oturum");
    ASSERT_EQ(cookie != nullptr, c.cookie_set);
    if (cookie != nullptr) {
      // The cookie carries the token for the whole site, is never sent cross-site, and cannot be
      // read by scripts.
      EXPECT_EQ(cookie->header_value(), "ts_oturum=" + kToken + "; Path=/; SameSite=Strict; HttpOnly");
    }
  }
}

TEST(SessionGuard, ANotFoundAnswerStillGetsTheCookie) {
  Guarded guarded;
  guarded.status = 404;
  // The application answers 404, and the guard still adds the cookie because the token arrived in
  // the query.
  const http::Response response = guarded.handler(http::make_request("GET", "/yok?t=" + kToken));
  EXPECT_EQ(response.status, 404);
  EXPECT_NE(response.find_cookie("ts_oturum"), nullptr);
}

TEST(SessionGuard, DeclinesWithoutAToken) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto factory = middleware_factory({.getenv = [&](const std::string&) { return value; }});
    // With no value, or an empty one, from the environment, the factory returns no middleware at
    // all.
    EXPECT_FALSE(factory([](const http::Request&) { return http::Response{}; }).has_value());
  }
}
