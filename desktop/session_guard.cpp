#include "desktop/session_guard.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "desktop/base64.hpp"

namespace desktop::session_guard {
namespace {

constexpr const char* RANDOM_FAILED = "Güvenli rastgele sayı üretilemedi.";

std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string generate_session_token() {
  std::array<std::uint8_t, TOKEN_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error(RANDOM_FAILED);
  std::string token = base64::encode_url_unpadded(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string window_url(const std::string& base_url, const std::string& token) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?" + TOKEN_QUERY_PARAM + "=" + percent_encode(token);
}

}  // namespace desktop::session_guard
