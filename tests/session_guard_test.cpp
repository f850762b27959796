#include "desktop/session_guard.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace desktop::session_guard;

TEST(SessionToken, Is43UrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = generate_session_token();
    ASSERT_EQ(token.size(), 43u);
    for (const char c : token) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(WindowUrl, DropsTrailingSlashesAndPercentEncodesTheToken) {
  const struct {
    const char* base;
    const char* token;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:5000", "abc-_~.XYZ09", "http://127.0.0.1:5000/?t=abc-_~.XYZ09"},
      {"http://127.0.0.1:5000///", "a", "http://127.0.0.1:5000/?t=a"},
      {"http://127.0.0.1:5000/", "a/b+c=d ö&", "http://127.0.0.1:5000/?t=a%2Fb%2Bc%3Dd%20%C3%B6%26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(window_url(c.base, c.token), c.want);
  }
  const std::string token = generate_session_token();
  EXPECT_EQ(window_url("http://127.0.0.1:1/", token), "http://127.0.0.1:1/?t=" + token);
}
