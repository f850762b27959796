#pragma once
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "webapp/http.hpp"

namespace webapp::router {

inline constexpr const char* NOT_FOUND_MESSAGE = "Adres bulunamadı.";
inline constexpr const char* METHOD_NOT_ALLOWED_MESSAGE = "Bu yöntem bu adreste kullanılamaz.";
inline constexpr const char* SERVER_ERROR_MESSAGE = "Sunucuda beklenmeyen bir hata oluştu.";

// Values of the "<name>" segments of the matched pattern.
using Params = std::map<std::string, std::string>;
using RouteHandler = std::function<http::Response(const http::Request&, const Params&)>;

// {"code": code, "message": message, "fields": {}} with the given status.
http::Response error_response(int status, std::string_view code, std::string_view message);

// The fixed 500 answer; the exception goes to the request logger with the method and path (never the
// query, which may hold a token or a search term) and nothing of it reaches the client.
http::Response server_error(const http::Request& request, std::exception_ptr error);

// Patterns are paths whose segments are literal or "<name>", which matches one non-empty segment:
// "/api/v1/ogrenciler/<id>/". Matching uses the decoded path and is exact, trailing "/" included.
class Router {
 public:
  // Throws std::invalid_argument for a pattern not beginning with "/" or a route given twice.
  void add(std::string method, std::string pattern, RouteHandler handler);

  bool matches_path(std::string_view path) const;
  // 404 for a path no route knows; 405 with Allow for a known path and another method.
  http::Response handle(const http::Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  static bool match(const Route& route, const std::vector<std::string_view>& segments, Params* params);

  std::vector<Route> routes_;
};

}  // namespace webapp::router
