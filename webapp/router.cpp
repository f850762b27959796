/*
 * Matches requests to routes by method and by a pattern of slash-separated segments, where a
 * "<name>" segment captures one non-empty path segment. handle scans routes in the order they were
 * added, and the first route whose path and method both match handles the request. Routes that
 * match only the path add their methods to a 405 response with an Allow header, and a request
 * matching no path gets 404. error_response builds every error body as JSON, and exceptions from
 * handlers are logged and become 500.
 */
#include "webapp/router.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "webapp/json_writer.hpp"
#include "webapp/log_sink.hpp"

namespace webapp::router {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b/" -> {"a", "b", ""}: the trailing slash is a segment of its own, so "/a/b" differs.
  std::vector<std::string_view> segments;
  // A path not starting with '/' gives no segments and so matches no route, because every route
  // pattern yields at least one segment ("/" gives {""}).
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // When no slash is left, substr with npos takes the rest, which ends the loop.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  // "<>" is too short to be a parameter, so it is matched as literal text.
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

http::Response error_response(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  // ordered_json keeps the keys in the order code, message, fields.
  body["code"] = code;
  body["message"] = message;
  body["fields"] = nlohmann::ordered_json::object();
  return http::json_response(status, json_writer::write(body));
}

http::Response server_error(const http::Request& request, std::exception_ptr error) {
  log_sink::log(log_sink::REQUEST_LOGGER, log_sink::Level::Error,
                fmt::format("İstek işlenirken hata oluştu: {} {}", request.method, request.path), error);
  // The client sees only the generic message; the request line and the exception go to the log.
  return error_response(500, "server_error", SERVER_ERROR_MESSAGE);
}

void Router::add(std::string method, std::string pattern, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument(fmt::format("Yol kalıbı '/' ile başlamalı: '{}'.", pattern));
  }
  // Duplicates are found by exact text, so "/a/<x>" and "/a/<y>" can both be added, and only the
  // first added ever matches.
  for (const auto& route : routes_) {
    if (route.method == method && route.pattern == pattern) {
      throw std::invalid_argument(fmt::format("Yol iki kez tanımlandı: {} {}", method, pattern));
    }
  }
  Route route{.method = std::move(method), .pattern = std::move(pattern), .segments = {}, .handler = std::move(handler)};
  // Segments are kept as owned strings, so they stay valid when the Route is moved into routes_.
  for (const auto segment : split_path(route.pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& segments, Params* params) {
  // Segment counts must be equal, so "/a/b/" (three segments) never matches "/a/b" (two).
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_parameter(want)) {
      // A parameter rejects an empty segment, so "/users/" does not match "/users/<id>".
      if (segments[i].empty()) return false;
    } else if (want != segments[i]) {
      return false;
    }
  }
  // Parameters are filled only after every segment has matched, so a failed match leaves params
  // untouched.
  if (params != nullptr) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      // The key is the text between the brackets; if a name appears twice, the later segment wins.
      if (is_parameter(want)) (*params)[want.substr(1, want.size() - 2)] = std::string(segments[i]);
    }
  }
  return true;
}

bool Router::matches_path(std::string_view path) const {
  const auto segments = split_path(path);
  // Ignores the method and reports whether any route has this path.
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) { return match(route, segments, nullptr); });
}

http::Response Router::handle(const http::Request& request) const {
  const auto segments = split_path(request.path);
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!match(route, segments, nullptr)) continue;
    if (route.method != request.method) {
      allowed.insert(route.method);
      continue;
    }
    Params params;
    // Matching again with params fills in the captured values for the handler.
    match(route, segments, &params);
    try {
      // The first route matching both path and method answers; a handler's exception becomes a
      // logged 500.
      return route.handler(request, params);
    } catch (...) {
      return server_error(request, std::current_exception());
    }
  }
  if (allowed.empty()) return error_response(404, "not_found", NOT_FOUND_MESSAGE);
  http::Response response = error_response(405, "method_not_allowed", METHOD_NOT_ALLOWED_MESSAGE);
  // The std::set keeps the methods unique and sorted, e.g. "GET, POST".
  response.headers.set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
  return response;
}

}  // namespace webapp::router
