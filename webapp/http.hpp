#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webapp::http {

// Header fields in the order given; names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first field of that name, absent when there is none.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// "%41" becomes "A"; a "%" not followed by two hexadecimal digits stays as it is. With `plus_is_space`
// (query strings) "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// "a=1&b=2&a=3" in order, repeats kept, names and values decoded; a part without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// "a=1; b=2" from a Cookie header; surrounding double quotes of a value are dropped, pieces without a
// name are skipped, and of two cookies with one name the first counts.
std::map<std::string, std::string> parse_cookie_header(std::string_view header);

struct Request {
  std::string method;                                      // "GET"
  std::string target;                                      // as received: "/a%20b/?x=1"
  std::string path;                                        // decoded: "/a b/"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, repeats in order
  Headers headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  std::string peer;  // "127.0.0.1:53012"

  // The target before "?" as received, still percent-encoded.
  std::string_view raw_path() const;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> cookie(const std::string& name) const;
  // The last occurrence, as most clients mean a repeated parameter to override.
  std::optional<std::string> query_value(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
};

struct RequestParts {
  Headers headers;
  std::string body;
  std::string peer;
};

// A request from its method and target, with path, query and cookies taken apart.
Request make_request(std::string method, std::string target, RequestParts parts = {});

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> same_site;  // "Strict", "Lax", "None"
  std::optional<long long> max_age;
  bool http_only = false;
  bool secure = false;

  // "name=value; Path=/; Max-Age=60; SameSite=Strict; HttpOnly; Secure". Throws std::invalid_argument
  // for a name or value that cannot travel in a header unquoted.
  std::string header_value() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::vector<Cookie> cookies;
  std::string body;

  // Replaces a cookie of the same name set earlier on this response.
  void set_cookie(Cookie cookie);
  const Cookie* find_cookie(std::string_view name) const;
};

// A response with `Content-Type: application/json` and the body as given.
Response json_response(int status, std::string body);

// "OK", "Not Found", ...; empty for a code it does not know.
std::string_view reason_phrase(int status);

using Handler = std::function<Response(const Request&)>;

}  // namespace webapp::http
