#pragma once
#include <string>

namespace desktop::session_guard {

inline constexpr const char* ENV_TOKEN = "TS_SESSION_TOKEN";
inline constexpr const char* SESSION_COOKIE_NAME = "ts_oturum";
inline constexpr const char* TOKEN_QUERY_PARAM = "t";
inline constexpr const char* TOKEN_HEADER = "X-TS-Token";
inline constexpr int TOKEN_BYTES = 32;

// 32 bytes from the system's secure random source as unpadded URL-safe Base64: 43 characters.
// Never logged or written to a file.
std::string generate_session_token();

// base_url without trailing "/", then "/?t=" and the token percent-encoded.
std::string window_url(const std::string& base_url, const std::string& token);

}  // namespace desktop::session_guard
