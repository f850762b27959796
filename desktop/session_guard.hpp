#pragma once
#include <functional>
#include <optional>
#include <string>

#include "webapp/http.hpp"
#include "webapp/registry.hpp"

namespace desktop::session_guard {

inline constexpr const char* ENV_TOKEN = "TS_SESSION_TOKEN";
inline constexpr const char* SESSION_COOKIE_NAME = "ts_oturum";
inline constexpr const char* TOKEN_QUERY_PARAM = "t";
inline constexpr const char* TOKEN_HEADER = "X-TS-Token";
inline constexpr int TOKEN_BYTES = 32;
// The guard's entry in the hosted application's middleware list.
inline constexpr const char* MIDDLEWARE_NAME = "desktop.session_guard.SessionTokenMiddleware";
inline constexpr const char* DENIED_MESSAGE =
    "Bu isteğe izin verilmedi. Program penceresini kapatıp yeniden açın; verilere yalnızca programın kendi "
    "penceresinden erişilebilir.";

// 32 bytes from the system's secure random source as unpadded URL-safe Base64: 43 characters.
// Never logged or written to a file.
std::string generate_session_token();

// base_url without trailing "/", then "/?t=" and the token percent-encoded.
std::string window_url(const std::string& base_url, const std::string& token);

// The fixed 403 refusal: {"code": "forbidden", "message": ..., "fields": {}} with every character
// outside ASCII as a lower-case \u escape.
webapp::http::Response denied();

// Lets a request through only with the launch token in the cookie, the header or the query (the first
// non-empty of these counts), compared in constant time; a token from the query becomes an HttpOnly
// cookie on the answer, which is marked not to be stored. Refusals log nothing and echo nothing. Holds only what it was built with, so
// many threads may call it at once.
class SessionTokenMiddleware {
 public:
  SessionTokenMiddleware(std::string token, webapp::http::Handler next);
  webapp::http::Response operator()(const webapp::http::Request& request) const;

 private:
  std::string token_;
  webapp::http::Handler next_;
};

struct MiddlewareOptions {
  // default: the process environment
  std::function<std::optional<std::string>(const std::string&)> getenv = {};
};

// The framework's factory: reads TS_SESSION_TOKEN when the chain is built and declines its place
// when the variable is missing or empty.
webapp::registry::MiddlewareFactory middleware_factory(const MiddlewareOptions& options = {});

// Registers the guard under MIDDLEWARE_NAME.
void register_middleware(webapp::registry::Registry& registry);

}  // namespace desktop::session_guard
