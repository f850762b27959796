/*
 * Takes an HTTP request apart and builds the pieces of a response. make_request splits the target
 * at the first "?", percent-decodes the path, turns the query into ordered name-value pairs and
 * gathers cookies from every Cookie field. Headers keeps fields in a vector searched by case-blind
 * name. On the response side, Cookie::header_value checks and formats a Set-Cookie value, Response
 * keeps one cookie per name, and json_response and reason_phrase supply the content type and
 * status text.
 */
#include "webapp/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace webapp::http {
namespace {

constexpr const char* BAD_COOKIE = "Çerez başlıkta taşınamayacak bir karakter içeriyor.";

// ASCII only; any byte outside A to Z compares exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a non-hex character; percent_decode checks for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only spaces and tabs count as blank.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_token_char(unsigned char c) {
  // Controls, space, DEL and bytes above 0x7f fail, then the listed separators do: "session_id"
  // passes, "a b" and "x=y" fail.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// RFC 6265 cookie-octet: visible ASCII without the quote, comma, semicolon and backslash.
bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Lengths are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

// Duplicates are kept; get then returns the first of them and get_all returns every one.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // The new field goes to the end, not to where the old one stood.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the "%": for "%4" at the end, 0 + 2 < 2 fails and it is copied as
    // is; "%zz" is copied too.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Any byte can come out, including "/" from "%2F" or a NUL; raw_path keeps the encoded
        // form.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    // The split on "&" happens before decoding, so a "%26" inside a value stays part of it.
    const size_t end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    // Empty parts, as in "a=1&&b=2" or a trailing "&", are skipped.
    if (part.empty()) continue;
    // Only the first "=" splits: "x=1=2" gives the name "x" and the value "1=2".
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(part, true), "");
    } else {
      params.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
    }
  }
  return params;
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
  std::map<std::string, std::string> cookies;
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view piece = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(piece.substr(0, eq));
    std::string_view value = trim(piece.substr(eq + 1));
    if (name.empty()) continue;
    // Quotes are dropped only when both ends carry one and the value has at least two characters,
    // so a lone quote character stays. Values are not percent-decoded.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // emplace leaves an existing name untouched, which keeps the first.
    cookies.emplace(std::string(name), std::string(value));
  }
  return cookies;
}

std::string_view Request::raw_path() const {
  const std::string_view whole(target);
  // With no "?", find returns npos and substr yields the whole target.
  return whole.substr(0, whole.find('?'));
}

std::optional<std::string> Request::cookie(const std::string& name) const {
  const auto found = cookies.find(name);
  if (found == cookies.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  std::optional<std::string> last;
  for (const auto& [key, value] : query) {
    if (key == name) last = value;
  }
  return last;
}

std::vector<std::string> Request::query_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.push_back(value);
  }
  return values;
}

Request make_request(std::string method, std::string target, RequestParts parts) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  const std::string_view whole(request.target);
  const size_t question = whole.find('?');
  // Decoded without plus_is_space, so a "+" in a path stays "+"; only the query reads it as a
  // blank.
  request.path = percent_decode(whole.substr(0, question));
  // Everything after the first "?" is query, including any further "?".
  if (question != std::string_view::npos) request.query = parse_query(whole.substr(question + 1));
  request.headers = std::move(parts.headers);
  for (const auto& value : request.headers.get_all("Cookie")) {
    // Across several Cookie fields the earliest cookie of a name also wins, since emplace ignores
    // later ones.
    for (auto& [name, cookie] : parse_cookie_header(value)) request.cookies.emplace(name, cookie);
  }
  request.body = std::move(parts.body);
  request.peer = std::move(parts.peer);
  return request;
}

std::string Cookie::header_value() const {
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return is_token_char(c);
  });
  // An empty value passes, giving "name=".
  const bool value_ok = std::all_of(value.begin(), value.end(), [](unsigned char c) { return is_cookie_octet(c); });
  const auto attribute_ok = [](const std::optional<std::string>& attribute) {
    return !attribute || std::all_of(attribute->begin(), attribute->end(), [](unsigned char c) {
      // Attributes may hold any printable ASCII except ";", which would start a new attribute.
      return c >= 0x20 && c < 0x7f && c != ';';
    });
  };
  // max_age needs no check; it is printed as a number, so -1 becomes "Max-Age=-1".
  if (!name_ok || !value_ok || !attribute_ok(path) || !attribute_ok(same_site)) {
    throw std::invalid_argument(BAD_COOKIE);
  }
  // Attributes always come out in this fixed order, whatever order they were set in.
  std::string out = name + "=" + value;
  if (path) out += "; Path=" + *path;
  if (max_age) out += fmt::format("; Max-Age={}", *max_age);
  if (same_site) out += "; SameSite=" + *same_site;
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  return out;
}

void Response::set_cookie(Cookie cookie) {
  // Names match exactly, unlike header names; setting "sid" twice leaves only the second cookie,
  // at the end.
  std::erase_if(cookies, [&](const Cookie& earlier) { return earlier.name == cookie.name; });
  cookies.push_back(std::move(cookie));
}

const Cookie* Response::find_cookie(std::string_view name) const {
  for (const auto& cookie : cookies) {
    // Returns the first match; set_cookie keeps names unique, but cookies pushed directly into the
    // vector may repeat.
    if (cookie.name == name) return &cookie;
  }
  return nullptr;
}

Response json_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other code, valid or not, such as 418 or 429, gives an empty phrase.
    default: return "";
  }
}

}  // namespace webapp::http
