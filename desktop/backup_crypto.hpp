#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/errors.hpp"

namespace desktop::backup_crypto {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using KeyBytes = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// Sealed container: "TSBAK" and the byte 2, then the ephemeral public key (32), the nonce (12), the
// recovery-header length (4, big-endian), the recovery header, the ciphertext and the 16-byte tag.
inline constexpr std::array<std::uint8_t, 6> MAGIC = {'T', 'S', 'B', 'A', 'K', 0x02};
inline constexpr const char* BACKUP_SUFFIX = ".tsbak";
inline constexpr std::size_t MAX_RECOVERY_HEADER_BYTES = 1000000;
// The key file is one short line; anything much larger is not one.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

// HKDF-SHA256 info labels. Part of the file format: changing one makes every existing backup
// unreadable (and the private-key label changes the backup key pair itself). Never edit them.
inline constexpr std::string_view PRIVATE_KEY_INFO = "tirvan-durov/yedek/ozel-anahtar/v1";
inline constexpr std::string_view ENVELOPE_KEY_INFO = "tirvan-durov/yedek/zarf-anahtari/v1";

inline constexpr const char* CONFIG_FILE_NAME = "yedekleme.json";
inline constexpr const char* SECURITY_STATE_FILE_NAME = "guvenlik.json";
inline constexpr const char* SECURITY_ARCHIVE_PREFIX = "guvenlik-arsiv-";
inline constexpr const char* SECURITY_ARCHIVE_SUFFIX = ".json";
inline constexpr int CONFIG_VERSION = 1;
inline constexpr const char* CONFIG_ALGORITHM = "X25519+AES-256-GCM";

inline constexpr const char* HEADER_TOO_LARGE_MESSAGE = "Yedek kurtarma başlığı beklenenden büyük.";
inline constexpr const char* NOT_A_BACKUP_MESSAGE = "Dosya geçerli bir Tirvan Durov yedeği değil.";
inline constexpr const char* HEADER_DAMAGED_MESSAGE = "Yedek başlığı bozuk veya eksik.";
inline constexpr const char* WRONG_KEY_OR_DAMAGED_MESSAGE =
    "Yedek anahtarı yanlış veya dosyanın bütünlüğü bozulmuş.";
inline constexpr const char* KEY_FILE_MISSING_MESSAGE =
    "Şifreli yedekleme anahtarı yok veya bozuk; önce uygulama parolasını kurup açın.";
inline constexpr const char* KEY_MISMATCH_MESSAGE = "Yedekleme anahtarı bu veri anahtarıyla eşleşmiyor.";
inline constexpr const char* OPENSSL_FAILED_MESSAGE = "Şifreleme kitaplığı işlemi başarısız oldu";

// The one error kind of sealed backups and the key file; what() is the Turkish message for the user.
class BackupCryptoError : public std::invalid_argument, public errors::TracedError {
 public:
  explicit BackupCryptoError(const std::string& message, std::exception_ptr cause = nullptr);
  // The failure underneath (file system, JSON, Base64, OpenSSL), when there is one.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// OpenSSL's own failure, e.g. a key agreement with a small-order peer key (all-zero secret). Not a
// BackupCryptoError: it is not a verdict on the file or the key the user gave.
class OpenSslError : public std::runtime_error, public errors::TracedError {
 public:
  // The message names the failed call and carries OpenSSL's queued error texts, which it drains.
  explicit OpenSslError(std::string_view operation);
};

// A raw X25519 public key (RFC 7748 encoding).
class PublicKey {
 public:
  explicit PublicKey(const KeyBytes& raw) : raw_(raw) {}
  const KeyBytes& raw() const noexcept { return raw_; }
  bool operator==(const PublicKey&) const = default;

 private:
  KeyBytes raw_;
};

// A raw X25519 private key; OpenSSL clamps it when it is used. Wiped when destroyed; move-only.
class PrivateKey {
 public:
  explicit PrivateKey(const KeyBytes& raw) : raw_(raw) {}
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  PublicKey public_key() const;
  // The secret bytes themselves; do not keep a copy.
  const KeyBytes& raw() const noexcept { return raw_; }

 private:
  KeyBytes raw_;
};

// --- The sealed container ---

PrivateKey private_key_from_data_key(ByteView data_key);
KeyBytes public_key_bytes(ByteView data_key);

Bytes encrypt_bytes(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header = {});

// Seals straight into the temporary file of `target` in pieces, then puts it in place through
// atomic_file (its parent is created when missing); no second copy of the data is held. A failure
// leaves `target` as it was and no temporary file behind.
void encrypt_to_path(ByteView plaintext, const fs::path& target, const PublicKey& public_key,
                     ByteView recovery_header = {});

// The recovery header in clear, without any key and without authenticating it.
Bytes embedded_recovery_metadata(ByteView container);
// The same from a sealed file, of which only the head is read.
Bytes embedded_recovery_metadata(const fs::path& container);

Bytes decrypt_bytes(ByteView container, ByteView data_key);

// Opens a sealed file of any size in pieces: `sink` gets the plaintext in order as it is decrypted,
// before the tag at the end has been checked. Only a normal return says that all of it was authentic;
// on BackupCryptoError whatever `sink` got must be thrown away. Failures to read the file are
// std::filesystem::filesystem_error, and a failure of `sink` passes on as it is.
void decrypt_file(const fs::path& container, ByteView data_key, const std::function<void(ByteView)>& sink);

// --- The backup key file and the security state ---

fs::path config_path(const fs::path& data_dir);

struct EnsureOptions {
  bool replace = false;
};

// Writes the key file for `data_key` when it is missing (or `replace` is set); an existing key file
// of another data key, or a damaged one, is refused and left as it is.
fs::path ensure_public_config(const fs::path& data_dir, ByteView data_key, const EnsureOptions& options = {});

PublicKey load_public_key(const fs::path& data_dir);
bool can_encrypt(const fs::path& data_dir);

bool is_usable_security_state(const nlohmann::json& data);
std::optional<nlohmann::json> parse_security_state(ByteView raw);

// The current security file exactly as read, when usable. Never an archive: one may wrap an older
// data key than today's, and a backup carrying it could not be opened with any secret. A file that is
// not a regular file, or larger than a recovery header may be, counts as unreadable.
std::optional<Bytes> usable_recovery_header(const fs::path& data_dir);

struct RecoveryMetadataOptions {
  // "win32" compares archive names without regard to letter case. Default: the running platform.
  std::optional<std::string> platform;
};

// The current security file, else the archive whose name sorts last, else empty bytes. Only regular
// files (or links to them) are candidates; a chosen file larger than a recovery header may be is a
// read failure.
Bytes recovery_metadata(const fs::path& data_dir, const RecoveryMetadataOptions& options = {});

namespace detail {

// Sealing with a chosen ephemeral key and nonce, so that a known container can be rebuilt exactly.
Bytes encrypt_bytes_with(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header,
                         const PrivateKey& ephemeral, const Nonce& nonce);

// HKDF-SHA256 (RFC 5869) with no salt, as both derivations use it.
Bytes hkdf_sha256(ByteView key, std::string_view info, std::size_t length);

// The X25519 shared secret; OpenSslError for a small-order peer key.
KeyBytes exchange(const PrivateKey& own, const PublicKey& peer);

}  // namespace detail

}  // namespace desktop::backup_crypto
