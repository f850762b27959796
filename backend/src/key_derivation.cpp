/*
 * Wraps Argon2id: derive yields a raw 32-byte key from secret and salt, encoded_hash a
 * self-describing string with a fresh salt; both check cost limits first and turn library error
 * codes into KeyDerivationError.
 */
#include "backend/src/key_derivation.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <array>
#include <vector>

namespace backend::key_derivation {
namespace {

constexpr std::uint32_t MIN_MEMORY_KIB_PER_LANE = 8;
constexpr std::size_t HASH_BYTES = 32;

[[noreturn]] void fail(int code) {
  throw KeyDerivationError(fmt::format("{}: {}", FAILED_MESSAGE, argon2_error_message(code)));
}

void require_bounds(const Params& params) {
  if (!within_bounds(params)) throw KeyDerivationError(OUT_OF_BOUNDS_MESSAGE);
}

// Argon2 refuses a null pointer even with length zero.
const char* secret_pointer(std::string_view secret) { return secret.empty() ? "" : secret.data(); }

}  // namespace

bool within_bounds(const Params& params) {
  // The && chain checks parallelism is at most 16 before multiplying, so the product cannot
  // overflow; with parallelism 4, memory_kib may range from 32 to 1048576.
  return params.time_cost >= 1 && params.time_cost <= MAX_TIME_COST && params.parallelism >= 1 &&
         params.parallelism <= MAX_PARALLELISM && params.memory_kib <= MAX_MEMORY_KIB &&
         params.memory_kib >= MIN_MEMORY_KIB_PER_LANE * params.parallelism;
}

secret::Key derive(std::string_view secret, std::span<const std::uint8_t> salt, const Params& params) {
  require_bounds(params);
  secret::Key key;
  // The output length is the key's own 32 bytes, so the buffer always matches what is asked for.
  const int code =
      argon2id_hash_raw(params.time_cost, params.memory_kib, params.parallelism, secret_pointer(secret),
                        secret.size(), salt.data(), salt.size(), key.bytes().data(), key.bytes().size());
  if (code != ARGON2_OK) fail(code);
  return key;
}

std::string encoded_hash(std::string_view secret, const Params& params) {
  require_bounds(params);
  std::array<std::uint8_t, SALT_BYTES> salt{};
  secret::random_bytes(salt);
  // Sized from the same parameters, salt and hash lengths the call below uses, so the encoded
  // string fits.
  std::vector<char> encoded(argon2_encodedlen(params.time_cost, params.memory_kib, params.parallelism,
                                              SALT_BYTES, HASH_BYTES, Argon2_id));
  const int code = argon2id_hash_encoded(params.time_cost, params.memory_kib, params.parallelism,
                                         secret_pointer(secret), secret.size(), salt.data(), salt.size(),
                                         HASH_BYTES, encoded.data(), encoded.size());
  if (code != ARGON2_OK) fail(code);
  // Copies up to the terminating null the library writes, dropping any unused tail of the buffer.
  return std::string(encoded.data());
}

}  // namespace backend::key_derivation
