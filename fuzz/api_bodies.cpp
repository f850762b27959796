// Request bodies for every route of the school's API, through the hosted application's handler with the
// launch token, from a fresh start each time: never a 500, every answer a JSON document.
// Input: calls separated by NUL bytes; the first byte of a call picks the route ("0" the set-up, "1"
// the unlock, ... in the order of ROUTES), the rest is its body.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/src/api.hpp"
#include "fuzz_support.hpp"
#include "hosted_support.hpp"
#include "webapp/http.hpp"

using fuzz_support::check;

namespace {

struct Route {
  const char* method;
  const char* path;
};

constexpr Route ROUTES[] = {
    {"POST", backend::api::SETUP_PATH},    {"POST", backend::api::UNLOCK_PATH},
    {"POST", backend::api::LOCK_PATH},     {"POST", backend::api::PASSWORD_PATH},
    {"GET", backend::api::BACKUPS_PATH},   {"POST", backend::api::BACKUPS_PATH},
    {"GET", backend::api::SETTINGS_PATH},  {"PUT", backend::api::SETTINGS_PATH},
    {"GET", backend::api::STATUS_PATH},
};
constexpr std::size_t MAX_CALLS = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz_support::text_of(data, size);
  const webapp::http::Handler& handler = hosted_support::HostedApp::process().fresh();
  for (std::size_t calls = 0; !input.empty() && calls < MAX_CALLS; ++calls) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string_view call = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (call.empty()) continue;
    const Route& route = ROUTES[static_cast<unsigned char>(call[0] - '0') % std::size(ROUTES)];
    webapp::http::Headers headers{{desktop::session_guard::TOKEN_HEADER, hosted_support::TOKEN},
                                  {"Content-Type", "application/json"}};
    const webapp::http::Response response = handler(webapp::http::make_request(
        route.method, route.path, {.headers = std::move(headers), .body = std::string(call.substr(1))}));
    check(response.status != 500, "an API route answered 500");
    check(!nlohmann::json::parse(response.body, nullptr, false).is_discarded(), "an answer is not JSON");
  }
  return 0;
}
