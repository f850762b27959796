#include "backend/src/recovery_key.hpp"

#include <openssl/crypto.h>

#include <array>

#include "backend/src/secret.hpp"

namespace backend::recovery_key {
namespace {

static_assert(ALPHABET.size() == 32);

bool is_ignored(char c) { return c == ' ' || c == '\t' || c == GROUP_SEPARATOR; }

// Only ASCII letters fold: a locale's rules (Turkish i to İ) must not change a key.
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string generate() {
  std::array<std::uint8_t, SYMBOLS> random{};
  secret::random_bytes(random);
  std::string canonical = detail::from_random(random);
  OPENSSL_cleanse(random.data(), random.size());
  std::string shown = format(canonical);
  OPENSSL_cleanse(canonical.data(), canonical.size());
  return shown;
}

std::optional<std::string> parse(std::string_view typed) {
  std::string canonical;
  for (const char c : typed) {
    if (is_ignored(c)) continue;
    const char symbol = to_upper(c);
    if (ALPHABET.find(symbol) == std::string_view::npos || canonical.size() == SYMBOLS) return std::nullopt;
    canonical.push_back(symbol);
  }
  if (canonical.size() != SYMBOLS) return std::nullopt;
  return canonical;
}

std::string format(std::string_view canonical) {
  std::string shown;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    if (i > 0 && i % GROUP_SYMBOLS == 0) shown.push_back(GROUP_SEPARATOR);
    shown.push_back(canonical[i]);
  }
  return shown;
}

namespace detail {

std::string from_random(std::span<const std::uint8_t, SYMBOLS> random) {
  std::string canonical;
  canonical.reserve(SYMBOLS);
  // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform.
  for (const std::uint8_t byte : random) canonical.push_back(ALPHABET[byte & 0x1f]);
  return canonical;
}

}  // namespace detail

}  // namespace backend::recovery_key
