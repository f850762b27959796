/*
 * Implements the move-only key holder, whose every move and destruction wipes the source bytes
 * with OPENSSL_cleanse, and fills buffers from OpenSSL's random generator.
 */
#include "backend/src/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace backend::secret {
namespace {

constexpr const char* WRONG_LENGTH_MESSAGE = "Anahtar 32 bayt olmalı.";
constexpr const char* RANDOM_FAILED_MESSAGE = "Güvenli rastgele sayı üretilemedi.";

}  // namespace

Key::Key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != KEY_BYTES) throw std::invalid_argument(WRONG_LENGTH_MESSAGE);
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// The moved-from key is wiped instead of keeping a second copy.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { OPENSSL_cleanse(other.bytes_.data(), KEY_BYTES); }

Key& Key::operator=(Key&& other) noexcept {
  // Self-move is skipped, otherwise the key would wipe its own bytes.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), KEY_BYTES);
  }
  return *this;
}

Key::~Key() { OPENSSL_cleanse(bytes_.data(), KEY_BYTES); }

Key Key::random() {
  Key key;
  random_bytes(key.bytes_);
  return key;
}

bool Key::equals(const Key& other) const noexcept {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), KEY_BYTES) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length, so larger buffers are refused before the cast could truncate.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error(RANDOM_FAILED_MESSAGE);
  }
}

}  // namespace backend::secret
