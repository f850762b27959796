#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/src/file_stamp.hpp"
#include "backend/src/key_derivation.hpp"
#include "backend/src/secret.hpp"

namespace backend::security_state {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// "guvenlik.json": {"surum": 1, "kdf": {...}, "parola": {"salt", "sarmal"}, "kurtarma": {"salt", "sarmal"}},
// each "sarmal" the data key sealed with AES-256-GCM under the key Argon2id derives from the secret
// and its salt, as Base64 of nonce, ciphertext and tag.
inline constexpr int FORMAT_VERSION = 1;
inline constexpr const char* KDF_ALGORITHM = "argon2id";
inline constexpr int KDF_VERSION = 0x13;

enum class Slot { password, recovery_key };

struct Wrap {
  Bytes salt;
  Bytes sealed;  // nonce (12), ciphertext (32), tag (16)
};

struct State {
  key_derivation::Params kdf;
  std::optional<Wrap> password;
  std::optional<Wrap> recovery_key;
};

// Both wraps of a new data key, each under its own fresh salt.
State create(const secret::Key& data_key, std::string_view password, std::string_view recovery_key,
             const key_derivation::Params& kdf);

// The same state with the password wrap made anew for `password`; the recovery wrap stays as it is,
// so the recovery key keeps opening it.
State with_new_password(const State& state, const secret::Key& data_key, std::string_view password);

// The data key that `secret` opens through that slot's wrap; absent for a wrong secret or a missing
// wrap. A failure of the key derivation itself throws.
std::optional<secret::Key> unwrap(const State& state, Slot slot, std::string_view secret);

// The file's bytes: one line, members in the order above.
std::string serialise(const State& state);

// Absent unless the bytes make a usable security state (is_usable_security_state) that this version
// can read: format 1, Argon2id parameters within bounds, and at least one wrap that decodes, with a
// salt Argon2 takes.
std::optional<State> parse(std::span<const std::uint8_t> raw);

// The current "guvenlik.json" of `data_dir`; absent when it is missing, unreadable or unusable,
// which all count as lost.
std::optional<State> read(const fs::path& data_dir);

struct WriteOptions {
  file_stamp::Clock now = {};
};

// Puts `content` in place of "guvenlik.json", durably and atomically, after keeping the present file
// (when there is one) as "guvenlik-arsiv-<timestamp>.json". Returns the archive's path.
std::optional<fs::path> replace_file(const fs::path& data_dir, std::span<const std::uint8_t> content,
                                     const WriteOptions& options = {});
std::optional<fs::path> write(const fs::path& data_dir, const State& state, const WriteOptions& options = {});

}  // namespace backend::security_state
