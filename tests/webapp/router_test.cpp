/*
 * Exercises Router. SetUp registers handlers by method and pattern, including one with <id> and
 * <part> parameters and two that throw. handle dispatches a Request and fills Params from the
 * decoded path. Unmatched paths get 404, unmatched methods get 405 with Allow, and a throwing
 * handler gets a fixed 500 that is reported to the log sink. TearDown installs an empty sink so
 * that no later request calls a lambda that captured a finished test's locals.
 */
#include "webapp/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "webapp/log_sink.hpp"

namespace {

using namespace webapp;
using http::make_request;
using router::Params;
using router::Router;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("GET", "/api/v1/items/", [](const http::Request&, const Params&) {
      return http::json_response(200, "[]");
    });
    router.add("POST", "/api/v1/items/", [](const http::Request& request, const Params&) {
      return http::json_response(201, request.body);
    });
    router.add("GET", "/api/v1/items/<id>/parts/<part>/", [](const http::Request&, const Params& params) {
      return http::json_response(200, params.at("id") + "," + params.at("part"));
    });
    // One handler throws a std::exception and the other an int, so both kinds of thrown value must
    // end in the same 500.
    router.add("DELETE", "/api/v1/boom/", [](const http::Request&, const Params&) -> http::Response {
      throw std::runtime_error("secret detail 1234");
    });
    router.add("GET", "/api/v1/boom/", [](const http::Request&, const Params&) -> http::Response { throw 42; });
  }
  void TearDown() override { log_sink::install_sink({}); }

  Router router;
};

TEST_F(RouterTest, DispatchesOnMethodAndPatternWithParameters) {
  EXPECT_EQ(router.handle(make_request("GET", "/api/v1/items/")).body, "[]");
  const auto created = router.handle(make_request("POST", "/api/v1/items/", {.body = "{\"a\": 1}"}));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"a\": 1}");
  // Parameters come from the decoded path.
  EXPECT_EQ(router.handle(make_request("GET", "/api/v1/items/7/parts/a%20b/?x=1")).body, "7,a b");
  EXPECT_TRUE(router.matches_path("/api/v1/items/7/parts/x/"));
  // An empty segment does not fill a parameter.
  EXPECT_FALSE(router.matches_path("/api/v1/items//parts/x/"));
}

TEST_F(RouterTest, UnknownPathIs404AndWrongMethodIs405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A path missing its trailing slash is a plain 404, with no redirect, and an empty parameter
  // segment is also a 404. A known path with an unregistered method gives 405.
  const Case cases[] = {
      {"GET", "/api/v1/nothing/", 404},
      {"GET", "/api/v1/items", 404},  // the trailing slash is part of the address
      {"GET", "/api/v1/items/7/parts//", 404},
      {"PUT", "/api/v1/items/", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = router.handle(make_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    if (c.status == 404) {
      EXPECT_EQ(response.body, R"({"code": "not_found", "message": "Adres bulunamad\u0131.", "fields": {}})");
      EXPECT_FALSE(response.headers.contains("Allow"));
    } else {
      EXPECT_EQ(response.body,
                R"({"code": "method_not_allowed", "message": "Bu y\u00f6ntem bu adreste kullan\u0131lamaz.", "fields": {}})");
      // Allow lists the methods registered for the matched path: here GET and POST.
      EXPECT_EQ(response.headers.get("Allow"), "GET, POST");
    }
  }
}

TEST_F(RouterTest, AThrowingHandlerGivesAFixed500AndReportsTheError) {
  std::vector<log_sink::Record> records;
  log_sink::install_sink([&](const log_sink::Record& record) { records.push_back(record); });

  for (const char* method : {"DELETE", "GET"}) {
    SCOPED_TRACE(method);
    records.clear();
    // The query carries a token-like value. The logged message holds only the method and the path.
    const auto response = router.handle(make_request(method, "/api/v1/boom/?t=token-value"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              R"({"code": "server_error", "message": "Sunucuda beklenmeyen bir hata olu\u015ftu.", "fields": {}})");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "webapp.request");
    EXPECT_EQ(records[0].level, log_sink::Level::Error);
    EXPECT_NE(records[0].message.find(std::string(method) + " /api/v1/boom/"), std::string::npos);
    // The query may hold a token: it never reaches the log.
    EXPECT_EQ(records[0].message.find("token-value"), std::string::npos);
    // error is an exception_ptr, so the sink can rethrow the original exception.
    ASSERT_TRUE(records[0].error);
  }
  // The sink gets the exception itself, so the host can log its type, message and stack.
  router.handle(make_request("DELETE", "/api/v1/boom/"));
  try {
    std::rethrow_exception(records.back().error);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "secret detail 1234");
  }
}

TEST(RouterSetup, RefusesBrokenPatternsAndDuplicates) {
  Router router;
  const router::RouteHandler ok = [](const http::Request&, const Params&) { return http::Response{}; };
  router.add("GET", "/a/", ok);
  // The same method and pattern twice, or a pattern without a leading slash, throws
  // invalid_argument. The same pattern under another method is accepted.
  EXPECT_THROW(router.add("GET", "/a/", ok), std::invalid_argument);
  EXPECT_THROW(router.add("GET", "a/", ok), std::invalid_argument);
  EXPECT_NO_THROW(router.add("POST", "/a/", ok));
}

}  // namespace
