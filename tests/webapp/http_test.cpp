/*
 * Checks the HTTP helpers: percent decoding, splitting a request target into a decoded path and
 * repeated query values, case-insensitive header lookup, Cookie parsing that keeps the first value
 * of each name, Set-Cookie writing that throws invalid_argument on text that could break the
 * header, and the replace rules of Response and Headers.
 */
#include "webapp/http.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace webapp::http;

TEST(PercentDecode, DecodesEscapesAndLeavesBrokenOnesAlone) {
  struct Case {
    std::string in;
    bool plus;
    std::string want;
  };
  // A lone percent sign, a single hex digit or non-hex digits are copied as written, while a later
  // valid escape still decodes. Plus becomes a space only when the flag asks for it. %00 gives a
  // real NUL byte, which is why that expected value uses the two-argument string constructor.
  const Case cases[] = {
      {"/a%20b", false, "/a b"},
      {"%C3%BC", false, "\xC3\xBC"},
      {"%2e%2E", false, ".."},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%41", false, "%zzA"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus), c.want);
  }
}

TEST(MakeRequest, TakesTargetApartAndKeepsRepeatsInOrder) {
  // The path is decoded but raw_path keeps its escapes. query_values keeps repeated keys in order,
  // query_value returns the last of them ("&" from %26), and a key written without "=" yields an
  // empty string. Quotes around a cookie value are removed.
  const Request request = make_request(
      "GET", "/api/v1/ara%20ma/?t=one&q=a+b&t=two&empty&=x&t=%26",
      {.headers = {{"x-ts-token", "abc"}, {"Cookie", "ts_oturum=c1; other=\"q\""}}, .body = "", .peer = "127.0.0.1:9"});
  EXPECT_EQ(request.path, "/api/v1/ara ma/");
  EXPECT_EQ(request.raw_path(), "/api/v1/ara%20ma/");
  EXPECT_EQ(request.query_values("t"), (std::vector<std::string>{"one", "two", "&"}));
  EXPECT_EQ(request.query_value("t"), "&");
  EXPECT_EQ(request.query_value("q"), "a b");
  EXPECT_EQ(request.query_value("empty"), "");
  EXPECT_EQ(request.query_value("missing"), std::nullopt);
  EXPECT_EQ(request.header("X-TS-Token"), "abc");
  EXPECT_EQ(request.header("X-Ts-TOKEN"), "abc");
  EXPECT_EQ(request.cookie("ts_oturum"), "c1");
  EXPECT_EQ(request.cookie("other"), "q");
  EXPECT_EQ(request.cookie("nope"), std::nullopt);
  EXPECT_EQ(request.peer, "127.0.0.1:9");
}

TEST(CookieHeader, SkipsBrokenPiecesAndKeepsTheFirstOfAName) {
  // Empty pieces, pieces without "=" and pieces with an empty name are dropped. The second "a" is
  // ignored. Spaces around names and values are trimmed, so " d = 4 " becomes d → 4.
  const auto cookies = parse_cookie_header(" a=1;;b ; =x; a=2;c=; d = 4 ");
  EXPECT_EQ(cookies, (std::map<std::string, std::string>{{"a", "1"}, {"c", ""}, {"d", "4"}}));
  // Several Cookie fields are merged, the first one of a name still counting.
  const Request request = make_request("GET", "/", {.headers = {{"Cookie", "a=1"}, {"cookie", "a=2; b=3"}}});
  EXPECT_EQ(request.cookie("a"), "1");
  EXPECT_EQ(request.cookie("b"), "3");
}

TEST(SetCookie, WritesAttributesAndRefusesWhatCannotTravel) {
  Cookie session{.name = "ts_oturum", .value = "abc-_1", .path = "/", .same_site = "Strict", .http_only = true};
  // Absent attributes are left out. Those present are written in a fixed order: Path, Max-Age,
  // SameSite, HttpOnly, Secure.
  EXPECT_EQ(session.header_value(), "ts_oturum=abc-_1; Path=/; SameSite=Strict; HttpOnly");
  Cookie everything{.name = "k", .value = "v", .path = "/x", .same_site = "Lax", .max_age = 60, .http_only = true,
                    .secure = true};
  EXPECT_EQ(everything.header_value(), "k=v; Path=/x; Max-Age=60; SameSite=Lax; HttpOnly; Secure");

  // A semicolon, a space or CR/LF in the value, an empty name, "=" in the name, and ";" in the
  // path all throw, because each could end the cookie early or start a new header line.
  for (const auto& bad : {Cookie{.name = "k", .value = "a;b"}, Cookie{.name = "k", .value = "a b"},
                          Cookie{.name = "k", .value = "\r\nX: y"}, Cookie{.name = "", .value = "v"},
                          Cookie{.name = "a=b", .value = "v"}, Cookie{.name = "k", .value = "v", .path = "/;x"}}) {
    SCOPED_TRACE(bad.name + "=" + bad.value);
    EXPECT_THROW(bad.header_value(), std::invalid_argument);
  }
}

TEST(Response, SettingACookieTwiceKeepsTheLast) {
  Response response;
  response.set_cookie({.name = "a", .value = "1"});
  response.set_cookie({.name = "b", .value = "2"});
  // Setting "a" again replaces the earlier cookie instead of adding one, so the count stays at 2.
  response.set_cookie({.name = "a", .value = "3"});
  ASSERT_EQ(response.cookies.size(), 2u);
  EXPECT_EQ(response.find_cookie("a")->value, "3");
  EXPECT_EQ(response.find_cookie("c"), nullptr);
}

TEST(Headers, SetReplacesEveryFieldOfTheNameWhateverItsCase) {
  Headers headers{{"Content-Type", "a"}, {"content-type", "b"}, {"X", "1"}};
  EXPECT_EQ(headers.get_all("CONTENT-TYPE").size(), 2u);
  // set removes every field whose name matches case-insensitively, then leaves a single one
  // holding the new value.
  headers.set("Content-type", "c");
  EXPECT_EQ(headers.get_all("content-type"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(headers.get("x"), "1");
}

}  // namespace
