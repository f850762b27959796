// Raw bytes of one connection through the embedded server's request reading, the session guard and the
// hosted application as the shell builds it: no crash, and every request that reaches the chain
// without the launch token gets exactly the guard's refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/http_server.hpp"
#include "hosted_support.hpp"
#include "webapp/http.hpp"

using fuzz_support::check;

namespace {

// The token can only come with a request whose bytes hold it, as they are or percent-encoded.
bool may_carry_token(std::string_view request) {
  constexpr std::string_view token = hosted_support::TOKEN;
  return request.find(token) != request.npos ||
         webapp::http::percent_decode(request, true).find(token) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The application's state carries over between inputs; the guard's answer does not depend on it.
  static const webapp::http::Handler& handler = hosted_support::HostedApp::process().fresh();
  static const webapp::http::Response refusal = desktop::session_guard::denied();
  const std::string_view input = fuzz_support::text_of(data, size);

  const auto exchanges = desktop::http_server::serve_bytes(handler, input);
  std::size_t previous_end = 0;
  for (const auto& exchange : exchanges) {
    check(exchange.request_begin == previous_end, "a request does not start where the one before ended");
    check(exchange.request_begin <= exchange.request_end && exchange.request_end <= input.size(),
          "a request lies outside the input");
    previous_end = exchange.request_end;
    check(exchange.status >= 100 && exchange.status <= 599, "status out of range");
    check(exchange.written.starts_with("HTTP/1."), "the answer is not HTTP");
    if (!exchange.handled) {
      check(exchange.status == 400 || exchange.status == 413 || exchange.status == 431,
            "the server refused a request with another status");
      check(&exchange == &exchanges.back(), "the connection went on after a refusal");
      continue;
    }
    check(exchange.status != 500, "the chain answered 500");
    const std::string_view request = input.substr(exchange.request_begin, exchange.request_end - exchange.request_begin);
    if (may_carry_token(request)) continue;
    check(exchange.status == 403, "a request without the token was not refused");
    // A HEAD request gets the refusal's head and length without its body.
    check(exchange.body == refusal.body ||
              (exchange.body.empty() &&
               exchange.written.find("Content-Length: " + std::to_string(refusal.body.size()) + "\r\n") !=
                   std::string::npos),
          "a request without the token got another body than the refusal");
    check(exchange.written.find("Set-Cookie") == std::string::npos, "a refusal sets a cookie");
  }
  return 0;
}
