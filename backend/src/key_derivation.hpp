#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/src/secret.hpp"
#include "base/traced_error.hpp"

namespace backend::key_derivation {

// Argon2id cost, kept beside every wrap so that it can grow later.
struct Params {
  std::uint32_t time_cost = 3;
  std::uint32_t memory_kib = 65536;
  std::uint32_t parallelism = 1;
  bool operator==(const Params&) const = default;
};

inline constexpr Params DEFAULT_PARAMS{};
inline constexpr std::size_t SALT_BYTES = 16;
// The shortest salt Argon2 takes.
inline constexpr std::size_t MIN_SALT_BYTES = 8;

// What a security file may ask for. A backup's recovery header is read from any file the user names,
// so the cost it asks for must stay within what a school computer can give.
inline constexpr std::uint32_t MAX_TIME_COST = 32;
inline constexpr std::uint32_t MAX_MEMORY_KIB = 1024 * 1024;
inline constexpr std::uint32_t MAX_PARALLELISM = 16;

inline constexpr const char* OUT_OF_BOUNDS_MESSAGE =
    "Anahtar türetme parametreleri izin verilen sınırların dışında.";
inline constexpr const char* FAILED_MESSAGE = "Anahtar türetilemedi";

class KeyDerivationError : public std::runtime_error, public base::traced_error::TracedError {
 public:
  using std::runtime_error::runtime_error;
};

// Argon2 accepts them (memory at least 8 KiB per lane) and they stay within the limits above.
bool within_bounds(const Params& params);

// The 32-byte key Argon2id derives from `secret` and `salt`. Throws KeyDerivationError for parameters
// out of bounds or a failure of the library.
secret::Key derive(std::string_view secret, std::span<const std::uint8_t> salt, const Params& params);

// Argon2id's encoded form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with a fresh salt.
std::string encoded_hash(std::string_view secret, const Params& params);

}  // namespace backend::key_derivation
