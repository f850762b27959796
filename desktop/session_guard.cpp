/*
 * Guards the hosted application with a per-launch token. generate_session_token makes the token
 * and window_url puts it into the address the window opens. middleware_factory reads the token
 * from the environment when the middleware chain is built and wraps the next handler in
 * SessionTokenMiddleware. Each request's token is taken from its cookie, header or query and
 * compared in constant time; a missing or wrong token gets the fixed 403 from denied. A token that
 * arrives in the query is turned into a cookie, so later requests need not carry it in the
 * address.
 */
#include "desktop/session_guard.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "desktop/base64.hpp"
#include "desktop/environment.hpp"
#include "webapp/json_writer.hpp"

namespace desktop::session_guard {
namespace {

constexpr const char* RANDOM_FAILED = "Güvenli rastgele sayı üretilemedi.";

// Every byte outside the unreserved set becomes %XX in upper-case hex, so "a+b" becomes "a%2Bb".
// URL-safe Base64 tokens use only unreserved characters, so they pass through unchanged.
std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first: byte 0x2B gives '2', then the low nibble gives 'B'.
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// from_query is the only thing that decides whether the middleware sets the session cookie on the
// answer.
struct Supplied {
  std::optional<std::string> token;
  bool from_query = false;
};

// The first carrier that holds a non-empty value wins: cookie, header, query.
Supplied supplied_token(const webapp::http::Request& request) {
  // An empty value falls through to the next carrier instead of being refused, so an empty cookie
  // does not block a valid header or query token.
  if (auto cookie = request.cookie(SESSION_COOKIE_NAME); cookie && !cookie->empty()) return {std::move(cookie), false};
  if (auto header = request.header(TOKEN_HEADER); header && !header->empty()) return {std::move(header), false};
  if (auto query = request.query_value(TOKEN_QUERY_PARAM); query && !query->empty()) return {std::move(query), true};
  return {};
}

// The time taken does not depend on where the first differing byte lies.
bool same_token(const std::string& supplied, const std::string& token) {
  if (supplied.size() != token.size()) {
    // On a length mismatch the stored token is compared with itself and the result is discarded,
    // so a guess of the wrong length still costs a full-length comparison.
    CRYPTO_memcmp(token.data(), token.data(), token.size());
    return false;
  }
  return CRYPTO_memcmp(supplied.data(), token.data(), token.size()) == 0;
}

std::optional<std::string> real_getenv(const std::string& name) { return environment::get(name); }

}  // namespace

webapp::http::Response denied() {
  nlohmann::ordered_json body;
  body["code"] = "forbidden";
  body["message"] = DENIED_MESSAGE;
  body["fields"] = nlohmann::ordered_json::object();
  return webapp::http::json_response(403, webapp::json_writer::write(body));
}

SessionTokenMiddleware::SessionTokenMiddleware(std::string token, webapp::http::Handler next)
    : token_(std::move(token)), next_(std::move(next)) {}

webapp::http::Response SessionTokenMiddleware::operator()(const webapp::http::Request& request) const {
  const Supplied supplied = supplied_token(request);
  // The refusal happens before next_ is called, so the application never sees a request without a
  // valid token.
  if (!supplied.token || !same_token(*supplied.token, token_)) return denied();
  webapp::http::Response response = next_(request);
  if (supplied.from_query) {
    response.set_cookie({.name = SESSION_COOKIE_NAME, .value = token_, .path = "/", .same_site = "Strict",
                         .http_only = true});
    // The address holds the token: a browser's disk cache would keep it there in clear.
    response.headers.set("Cache-Control", "no-store");
  }
  return response;
}

webapp::registry::MiddlewareFactory middleware_factory(const MiddlewareOptions& options) {
  // getenv is captured by value, so the returned factory does not depend on options outliving it.
  auto getenv = options.getenv ? options.getenv : real_getenv;
  return [getenv](webapp::http::Handler next) -> std::optional<webapp::http::Handler> {
    // The environment is read each time the factory runs, not when middleware_factory is called. A
    // missing and an empty variable both yield std::nullopt, and the guard then drops out of the
    // chain.
    std::string token = getenv(ENV_TOKEN).value_or("");
    if (token.empty()) return std::nullopt;
    return SessionTokenMiddleware(std::move(token), std::move(next));
  };
}

void register_middleware(webapp::registry::Registry& registry) {
  registry.add_middleware(MIDDLEWARE_NAME, middleware_factory());
}

std::string generate_session_token() {
  std::array<std::uint8_t, TOKEN_BYTES> bytes{};
  // RAND_bytes reports success only with 1; any other result throws instead of returning a token
  // from unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error(RANDOM_FAILED);
  std::string token = base64::encode_url_unpadded(bytes);
  // Wipes the raw random bytes once they have been encoded.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string window_url(const std::string& base_url, const std::string& token) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?" + TOKEN_QUERY_PARAM + "=" + percent_encode(token);
}

}  // namespace desktop::session_guard
