/*
 * Seals database images into a self-describing container and opens them again, using a fresh
 * X25519 ephemeral key, HKDF-SHA256 and AES-256-GCM. A container is MAGIC, the ephemeral public
 * key, a 12-byte nonce, a 4-byte big-endian length L, L bytes of recovery header, then ciphertext
 * and a 16-byte tag; everything up to the end of the recovery header is authenticated as
 * associated data. Sealing streams header, ciphertext and tag through a sink, either into memory
 * or into an atomic file writer. Opening derives the recipient's private key from the data key by
 * HKDF and rebuilds the envelope key from the stored ephemeral key. The recipient's public key
 * lives in a JSON file in the data directory, and the security-state file supplies the recovery
 * header.
 */
#include "desktop/backup_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "desktop/atomic_file.hpp"
#include "desktop/base64.hpp"
#include "desktop/environment.hpp"
#include "desktop/file_names.hpp"
#include "base/file_reader.hpp"
#include "desktop/memory_hint.hpp"
#include "desktop/utf8.hpp"

namespace desktop::backup_crypto {
namespace {

// Field sizes of the fixed header; with MAGIC first, the offsets add up to 54, so MAGIC is 6
// bytes.
constexpr std::size_t PUBLIC_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t LENGTH_BYTES = 4;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t EPHEMERAL_OFFSET = MAGIC.size();
constexpr std::size_t NONCE_OFFSET = EPHEMERAL_OFFSET + PUBLIC_BYTES;
constexpr std::size_t LENGTH_OFFSET = NONCE_OFFSET + NONCE_BYTES;
constexpr std::size_t FIXED_BYTES = LENGTH_OFFSET + LENGTH_BYTES;
// Pins the on-disk layout: changing MAGIC or any field size would shift every offset and fails to
// compile.
static_assert(FIXED_BYTES == 54);

// EVP calls take int lengths; larger inputs go through in pieces.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 30;

// The one member name both the writer and the reader of the key file use for the base64 public
// key; the error messages below spell it out as well.
constexpr const char* PUBLIC_KEY_MEMBER = "acik_anahtar";
constexpr const char* READ_FAILED_MESSAGE = "Dosya okunamadı";
constexpr const char* TAG_MISSING_MESSAGE = "Yedekte doğrulama etiketi için yeterli bayt yok.";
constexpr const char* KEY_FILE_NOT_UTF8_MESSAGE = "Anahtar dosyası geçerli UTF-8 değil.";
constexpr const char* KEY_FILE_BOM_MESSAGE = "Anahtar dosyası bayt sırası işaretiyle başlıyor.";
constexpr const char* KEY_FILE_NOT_OBJECT_MESSAGE =
    "Anahtar dosyasının en üst düzeyi bir JSON nesnesi değil.";
constexpr const char* KEY_MEMBER_MISSING_MESSAGE = "Anahtar dosyasında \"acik_anahtar\" yok.";
constexpr const char* KEY_MEMBER_NOT_STRING_MESSAGE =
    "Anahtar dosyasındaki \"acik_anahtar\" bir metin değil.";
constexpr const char* KEY_WRONG_LENGTH_MESSAGE = "Anahtar dosyasındaki açık anahtar 32 bayt değil.";

// Deleters so each OpenSSL object is freed on every way out, including throws.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Sink = std::function<void(ByteView)>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key material on the stack, wiped on every way out.
template <std::size_t N>
struct Secret {
  // Zero-filled at creation; copying is deleted so no unwiped duplicate of the key material can
  // exist.
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // OPENSSL_cleanse is used because a plain memset of a dying object may be dropped by the
  // compiler.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Drains OpenSSL's error queue into the message, so a later failure does not report these errors
// again.
std::string openssl_message(std::string_view operation) {
  std::string message = std::string(OPENSSL_FAILED_MESSAGE) + " (" + std::string(operation) + ")";
  // ERR_get_error returns 0 once the queue is empty, which ends the loop.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  return message;
}

// Fills all of `out` by HKDF-SHA256 from `key` and `info`, without salt; the info strings keep the
// private-key and envelope-key derivations apart.
void hkdf(ByteView key, std::string_view info, std::span<std::uint8_t> out) {
  const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw OpenSslError("EVP_KDF_fetch");
  const KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw OpenSslError("EVP_KDF_CTX_new");
  // A mutable array because the parameter constructor takes a non-const pointer; length 0 lets
  // OpenSSL measure the string.
  char digest[] = "SHA256";
  // OpenSSL refuses a null key pointer even with length zero, and the data key may be empty.
  static std::uint8_t empty_key = 0;
  // No salt parameter at all: that is RFC 5869's default (hash-length zeros); an empty salt fails.
  OSSL_PARAM params[4];
  // Counts the parameters set: digest, key, optionally info, then the end marker, which fits the
  // four slots.
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &empty_key : const_cast<std::uint8_t*>(key.data()), key.size());
  if (!info.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  params[count] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) throw OpenSslError("EVP_KDF_derive");
}

// Wraps 32 raw bytes as an X25519 private key held by OpenSSL.
Pkey private_pkey(const KeyBytes& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) throw OpenSslError("EVP_PKEY_new_raw_private_key");
  return key;
}

Pkey public_pkey(const PublicKey& public_key) {
  const KeyBytes& raw = public_key.raw();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) throw OpenSslError("EVP_PKEY_new_raw_public_key");
  return key;
}

// The length check insists on exactly 32 bytes written, the size every container and key file
// assumes.
KeyBytes raw_public(EVP_PKEY* key) {
  KeyBytes raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) <= 0 || length != raw.size()) {
    throw OpenSslError("EVP_PKEY_get_raw_public_key");
  }
  return raw;
}

// X25519 agreement: sealing pairs the ephemeral private key with the recipient's public key,
// opening pairs the recipient's private key with the ephemeral public key, and both reach the same
// secret.
void derive_shared(EVP_PKEY* own, EVP_PKEY* peer, KeyBytes& shared) {
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) throw OpenSslError("EVP_PKEY_derive_init");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0) throw OpenSslError("EVP_PKEY_derive_set_peer");
  std::size_t length = shared.size();
  // Fails for a small-order peer key, whose shared secret would be all zeros.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) <= 0 || length != shared.size()) {
    throw OpenSslError("EVP_PKEY_derive");
  }
}

// Only the HKDF output leaves; the raw shared secret stays in a local Secret wiped on return.
void envelope_key(EVP_PKEY* own, EVP_PKEY* peer, Secret<32>& envelope) {
  Secret<32> shared;
  derive_shared(own, peer, shared.bytes);
  hkdf(shared.bytes, ENVELOPE_KEY_INFO, envelope.bytes);
}

// The IV length must be set before key and nonce are given, hence the three-step initialisation;
// `encrypt` false sets the context to decrypt.
CipherCtx gcm_context(bool encrypt, const Secret<32>& key, const std::uint8_t* nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw OpenSslError("EVP_CIPHER_CTX_new");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) <= 0 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, encrypt ? 1 : 0) <= 0) {
    throw OpenSslError("EVP_CipherInit_ex");
  }
  return ctx;
}

// The cipher's output goes out in pieces through a buffer on the stack: a backup-sized output is then
// never needed, neither filled first nor held while it is written.
constexpr std::size_t PIECE_BYTES = 65536;
// Pieces read from a sealed file at a time.
constexpr std::size_t READ_PIECE_BYTES = std::size_t{1} << 20;

using Tag = std::array<std::uint8_t, TAG_BYTES>;

// Hands the cipher's output for `input` to `sink`, piece by piece.
void cipher_pieces(EVP_CIPHER_CTX* ctx, ByteView input, const Sink& sink) {
  // Holds unauthenticated plaintext while opening: wiped on every way out.
  Secret<PIECE_BYTES> piece;
  // Each round handles at most 65536 bytes, so the cast to int always fits; empty input never
  // calls the sink.
  for (std::size_t done = 0; done < input.size();) {
    const auto size = static_cast<int>(std::min(input.size() - done, piece.bytes.size()));
    int written = 0;
    if (EVP_CipherUpdate(ctx, piece.bytes.data(), &written, input.data() + done, size) <= 0) {
      throw OpenSslError("EVP_CipherUpdate");
    }
    // The view points into the buffer the next round overwrites: the sink must write or copy it
    // before returning.
    sink(ByteView(piece.bytes.data(), static_cast<std::size_t>(written)));
    done += static_cast<std::size_t>(size);
  }
}

// Feeds `aad` to the cipher as associated data, in int-sized pieces.
void cipher_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  // A null output pointer makes EVP take the bytes as associated data; it must come before any
  // ciphertext update.
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t piece = std::min(aad.size() - done, CHUNK_BYTES);
    int written = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(piece)) <= 0) {
      throw OpenSslError("EVP_CipherUpdate");
    }
    done += piece;
  }
}

// The whole container goes to `sink` in order: header, ciphertext, tag.
void seal(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header, EVP_PKEY* ephemeral,
          const Nonce& nonce, const Sink& sink) {
  // Derives the envelope key first, so a bad or small-order recipient key fails before anything
  // reaches the sink.
  const KeyBytes ephemeral_public = raw_public(ephemeral);
  const Pkey peer = public_pkey(public_key);
  Secret<32> envelope;
  envelope_key(ephemeral, peer.get(), envelope);
  // Checked before the length is narrowed to 32 bits.
  if (recovery_header.size() > MAX_RECOVERY_HEADER_BYTES) throw BackupCryptoError(HEADER_TOO_LARGE_MESSAGE);

  const auto length = static_cast<std::uint32_t>(recovery_header.size());
  Bytes header;
  header.reserve(FIXED_BYTES + recovery_header.size());
  header.insert(header.end(), MAGIC.begin(), MAGIC.end());
  header.insert(header.end(), ephemeral_public.begin(), ephemeral_public.end());
  header.insert(header.end(), nonce.begin(), nonce.end());
  // Big-endian: L = 300 (0x12C) gives the bytes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(length >> shift));
  header.insert(header.end(), recovery_header.begin(), recovery_header.end());

  // The whole header, magic and nonce included, is associated data, so any change to it makes the
  // tag check fail.
  const CipherCtx ctx = gcm_context(true, envelope, nonce.data());
  cipher_aad(ctx.get(), header);
  // The sink sees the header only after the cipher is ready, so a setup failure writes nothing.
  sink(header);
  cipher_pieces(ctx.get(), plaintext, sink);
  Tag tag{};
  int written = 0;
  // For GCM the final call yields no bytes; the tag can be fetched only after it.
  if (EVP_CipherFinal_ex(ctx.get(), tag.data(), &written) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) <= 0) {
    throw OpenSslError("EVP_CipherFinal_ex");
  }
  sink(tag);
}

// Reserves the exact container size, 54 + L + plaintext + 16, so the appends never reallocate.
Bytes seal_bytes(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header, EVP_PKEY* ephemeral,
                 const Nonce& nonce) {
  Bytes out;
  out.reserve(FIXED_BYTES + recovery_header.size() + plaintext.size() + TAG_BYTES);
  memory_hint::prefer_huge_pages(out.data(), out.capacity());
  seal(plaintext, public_key, recovery_header, ephemeral, nonce,
       [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

// Reads the 4 big-endian length bytes; a 64-bit result lets 54 + L be added without overflow.
std::uint64_t header_length(ByteView fixed) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < LENGTH_BYTES; ++i) length = (length << 8) | fixed[LENGTH_OFFSET + i];
  return length;
}

// The end of the header (54 + L), once the container has passed both structural checks.
std::size_t header_end_of(ByteView container) {
  // More than 54 bytes are required, so at least one byte follows the fixed header.
  if (container.size() <= FIXED_BYTES || !std::equal(MAGIC.begin(), MAGIC.end(), container.begin())) {
    throw BackupCryptoError(NOT_A_BACKUP_MESSAGE);
  }
  // Example: L = 10 gives 64; a 100-byte container passes, a 64-byte one is damaged because
  // nothing follows the header.
  const std::uint64_t header_end = FIXED_BYTES + header_length(container);
  if (header_end >= container.size()) throw BackupCryptoError(HEADER_DAMAGED_MESSAGE);
  return static_cast<std::size_t>(header_end);
}

// The cipher that opens a container with this header (its first 54 + L bytes), the header already
// fed as associated data. A small-order ephemeral key fails with OpenSSL's own error, as it does when
// sealing.
CipherCtx opening_cipher(ByteView header, ByteView data_key, Secret<32>& envelope) {
  // The recipient's private key is derived from the data key, the ephemeral key is taken from
  // header bytes 6 to 37, and the envelope key lands in the caller's Secret, wiped when the caller
  // returns.
  KeyBytes ephemeral_raw{};
  std::copy_n(header.begin() + EPHEMERAL_OFFSET, PUBLIC_BYTES, ephemeral_raw.begin());
  const Pkey own = private_pkey(private_key_from_data_key(data_key).raw());
  const Pkey ephemeral = public_pkey(PublicKey(ephemeral_raw));
  envelope_key(own.get(), ephemeral.get(), envelope);
  return gcm_context(false, envelope, header.data() + NONCE_OFFSET);
}

// The expected tag must be set before the final call; a mismatch makes it return failure, raised
// as OpenSslError and mapped by the callers to the wrong-key-or-damaged error.
void check_tag(EVP_CIPHER_CTX* ctx, Tag tag) {
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) <= 0) {
    throw OpenSslError("EVP_CIPHER_CTX_ctrl");
  }
  // GCM gives no output here; the tag check is all that happens.
  Tag none{};
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, none.data(), &written) <= 0) throw OpenSslError("EVP_CipherFinal_ex");
}

// Decrypts and authenticates everything after the header; throws the underlying failure.
void open_sealed(EVP_CIPHER_CTX* ctx, ByteView container, std::size_t header_end, const Sink& sink) {
  // Body is everything after the header: ciphertext, then the 16-byte tag at its very end.
  const ByteView body = container.subspan(header_end);
  if (body.size() < TAG_BYTES) throw std::invalid_argument(TAG_MISSING_MESSAGE);
  Tag tag{};
  std::copy(body.end() - TAG_BYTES, body.end(), tag.begin());
  cipher_pieces(ctx, body.first(body.size() - TAG_BYTES), sink);
  check_tag(ctx, tag);
}

// The first `count` bytes of a sealed file; fewer when it is shorter.
Bytes read_file_head(const fs::path& path, std::size_t count) {
  return base::file_reader::read_head(path, count, {.failure_message = READ_FAILED_MESSAGE});
}

// The header (54 + L bytes) of a sealed file, once it has passed the same checks as in memory.
Bytes file_header(const fs::path& container) {
  // Reads one byte past the fixed header to apply the same "more than 54 bytes" rule as
  // header_end_of.
  const Bytes fixed = read_file_head(container, FIXED_BYTES + 1);
  if (fixed.size() <= FIXED_BYTES || !std::equal(MAGIC.begin(), MAGIC.end(), fixed.begin())) {
    throw BackupCryptoError(NOT_A_BACKUP_MESSAGE);
  }
  const std::size_t header_end = FIXED_BYTES + static_cast<std::size_t>(header_length(fixed));
  // Reads one byte past the header to prove something follows it, then trims back to exactly 54 +
  // L.
  Bytes header = read_file_head(container, header_end + 1);
  if (header.size() <= header_end) throw BackupCryptoError(HEADER_DAMAGED_MESSAGE);
  header.resize(header_end);
  return header;
}

// The data path's files through the one reader: regular files only, never more than `max_bytes`.
Bytes read_bounded(const fs::path& path, std::uintmax_t max_bytes) {
  // The bound keeps a huge or hostile file from being read whole into memory.
  return base::file_reader::read_file(path, {.max_bytes = max_bytes, .failure_message = READ_FAILED_MESSAGE});
}

// Produces {"surum": N, "algoritma": "...", "acik_anahtar": "<base64>"}; base64 text needs no JSON
// escaping.
std::string serialise_config(const KeyBytes& public_key) {
  return std::string("{\"surum\": ") + std::to_string(CONFIG_VERSION) + ", \"algoritma\": \"" +
         CONFIG_ALGORITHM + "\", \"" + PUBLIC_KEY_MEMBER + "\": \"" + base64::encode(public_key) + "\"}";
}

// Every check throws std::invalid_argument, and a JSON syntax error throws from the parser;
// load_public_key turns all of them into the key-file-missing error.
PublicKey load_key_file(const fs::path& path) {
  const Bytes raw = read_bounded(path, MAX_KEY_FILE_BYTES);
  if (!utf8::is_valid(raw)) throw std::invalid_argument(KEY_FILE_NOT_UTF8_MESSAGE);
  // Holds the key file to the same no-byte-order-mark rule as the security state.
  if (utf8::starts_with_bom(raw)) throw std::invalid_argument(KEY_FILE_BOM_MESSAGE);
  const auto document = nlohmann::json::parse(raw.begin(), raw.end());
  if (!document.is_object()) throw std::invalid_argument(KEY_FILE_NOT_OBJECT_MESSAGE);
  const auto member = document.find(PUBLIC_KEY_MEMBER);
  if (member == document.end()) throw std::invalid_argument(KEY_MEMBER_MISSING_MESSAGE);
  if (!member->is_string()) throw std::invalid_argument(KEY_MEMBER_NOT_STRING_MESSAGE);
  const Bytes decoded = base64::decode(member->get_ref<const std::string&>());
  // Only a decoded length of exactly 32 bytes is accepted as an X25519 key.
  if (decoded.size() != PUBLIC_BYTES) throw std::invalid_argument(KEY_WRONG_LENGTH_MESSAGE);
  KeyBytes key{};
  std::copy(decoded.begin(), decoded.end(), key.begin());
  return PublicKey(key);
}

// A wrap counts only with both "salt" and "sarmal" present as non-empty strings.
bool is_complete_wrap(const nlohmann::json& wrap) {
  if (!wrap.is_object()) return false;
  for (const char* name : {"salt", "sarmal"}) {
    const auto member = wrap.find(name);
    if (member == wrap.end() || !member->is_string() || member->get_ref<const std::string&>().empty()) {
      return false;
    }
  }
  return true;
}

// Windows compares file names without regard to case; archive names are ASCII (timestamps), so
// folding A-Z is enough to match it.
bool is_archive_name(const std::string& name, bool windows) {
  // Pattern is prefix, "*", suffix; `windows` makes the match ignore case.
  return file_names::matches(name, std::string(SECURITY_ARCHIVE_PREFIX) + "*" + SECURITY_ARCHIVE_SUFFIX, windows);
}

// A new ephemeral key per seal, so each container gets its own envelope key even for the same
// recipient.
Pkey fresh_ephemeral() {
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!ephemeral) throw OpenSslError("EVP_PKEY_Q_keygen");
  return ephemeral;
}

// RAND_bytes returns 1 only on success; any other value throws rather than using a weak nonce.
Nonce fresh_nonce() {
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw OpenSslError("RAND_bytes");
  return nonce;
}

}  // namespace

// Keeps the underlying exception so the lower-level reason stays reachable.
BackupCryptoError::BackupCryptoError(const std::string& message, std::exception_ptr cause)
    : std::invalid_argument(message), cause_(std::move(cause)) {}

OpenSslError::OpenSslError(std::string_view operation) : std::runtime_error(openssl_message(operation)) {}

// Copies the key, then wipes the source, so only one live copy of the private key remains.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept : raw_(other.raw_) {
  OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without the self-move guard, the key would be wiped.
  if (this != &other) {
    raw_ = other.raw_;
    OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
  }
  return *this;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

// Recomputed on each call through a temporary OpenSSL key.
PublicKey PrivateKey::public_key() const { return PublicKey(raw_public(private_pkey(raw_).get())); }

// Deterministic: the same data key always yields the same private key, which lets
// ensure_public_config check a stored public key against the data key.
PrivateKey private_key_from_data_key(ByteView data_key) {
  Secret<32> raw;
  hkdf(data_key, PRIVATE_KEY_INFO, raw.bytes);
  return PrivateKey(raw.bytes);
}

KeyBytes public_key_bytes(ByteView data_key) {
  return private_key_from_data_key(data_key).public_key().raw();
}

// Builds the whole container in memory, with a fresh ephemeral key and nonce.
Bytes encrypt_bytes(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header) {
  const Pkey ephemeral = fresh_ephemeral();
  return seal_bytes(plaintext, public_key, recovery_header, ephemeral.get(), fresh_nonce());
}

// Parent directories come first; the file is committed only after the tag has been written, and a
// throw skips the commit.
void encrypt_to_path(ByteView plaintext, const fs::path& target, const PublicKey& public_key,
                     ByteView recovery_header) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const Pkey ephemeral = fresh_ephemeral();
  atomic_file::Writer file(target);
  seal(plaintext, public_key, recovery_header, ephemeral.get(), fresh_nonce(),
       [&file](ByteView piece) { file.write(piece); });
  file.commit();
}

// Returns the L recovery-header bytes without decrypting or authenticating, so no key is needed.
Bytes embedded_recovery_metadata(ByteView container) {
  const std::size_t header_end = header_end_of(container);
  return Bytes(container.begin() + FIXED_BYTES, container.begin() + header_end);
}

Bytes embedded_recovery_metadata(const fs::path& container) {
  const Bytes header = file_header(container);
  return Bytes(header.begin() + FIXED_BYTES, header.end());
}

// The reservation, body size, is at least the plaintext size (body minus tag).
Bytes decrypt_bytes(ByteView container, ByteView data_key) {
  const std::size_t header_end = header_end_of(container);
  Secret<32> envelope;
  // Outside the try: a failure setting up the cipher, such as a small-order ephemeral key,
  // propagates unwrapped.
  const CipherCtx ctx = opening_cipher(container.first(header_end), data_key, envelope);
  Bytes plaintext;
  plaintext.reserve(container.size() - header_end);
  memory_hint::prefer_huge_pages(plaintext.data(), plaintext.capacity());
  try {
    cipher_aad(ctx.get(), container.first(header_end));
    open_sealed(ctx.get(), container, header_end,
                [&plaintext](ByteView piece) { plaintext.insert(plaintext.end(), piece.begin(), piece.end()); });
    // Returned only after the tag check inside open_sealed has passed.
    return plaintext;
  } catch (const std::bad_alloc&) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw;
  } catch (...) {
    // Unauthenticated, but after a tampered tag it is the real content: do not leave it in memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw BackupCryptoError(WRONG_KEY_OR_DAMAGED_MESSAGE, std::current_exception());
  }
}

// Streams the file in 1 MiB pieces; plaintext reaches the sink before the tag is checked at the
// end, so the sink's output counts only once the call returns without throwing.
void decrypt_file(const fs::path& container, ByteView data_key, const std::function<void(ByteView)>& sink) {
  const Bytes header = file_header(container);
  Secret<32> envelope;
  const CipherCtx ctx = opening_cipher(header, data_key, envelope);
  // The last 16 bytes read so far: the tag, once the file has been read to its end.
  Bytes held;
  held.reserve(TAG_BYTES + READ_PIECE_BYTES);
  // Counts every file byte seen so far, header included.
  std::uint64_t position = 0;
  try {
    cipher_aad(ctx.get(), header);
    base::file_reader::read_pieces(
        container, READ_PIECE_BYTES,
        [&](ByteView piece) {
          // The header has been read once already; it is authenticated as associated data.
          const std::size_t skip =
              position >= header.size() ? 0 : std::min<std::uint64_t>(header.size() - position, piece.size());
          position += piece.size();
          held.insert(held.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
          // Nothing is decrypted until more than 16 bytes are held, because the last 16 may be the
          // tag.
          if (held.size() <= TAG_BYTES) return;
          // Example: held 50 bytes gives 34 decrypted and 16 kept back.
          const std::size_t ready = held.size() - TAG_BYTES;
          cipher_pieces(ctx.get(), ByteView(held).first(ready), sink);
          held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
        },
        {.failure_message = READ_FAILED_MESSAGE});
    // The file ended at or before the header's end, for instance shrinking after file_header read
    // it.
    if (position <= header.size()) throw BackupCryptoError(HEADER_DAMAGED_MESSAGE);
    if (held.size() < TAG_BYTES) throw std::invalid_argument(TAG_MISSING_MESSAGE);
    Tag tag{};
    // Every callback leaves at most 16 bytes held, so with the check above, exactly 16 are copied.
    std::copy(held.begin(), held.end(), tag.begin());
    check_tag(ctx.get(), tag);
  } catch (const OpenSslError&) {
    throw BackupCryptoError(WRONG_KEY_OR_DAMAGED_MESSAGE, std::current_exception());
  } catch (const std::invalid_argument& error) {
    // A BackupCryptoError is already in final form and passes through; other invalid_argument
    // errors, such as a missing tag, are wrapped.
    if (dynamic_cast<const BackupCryptoError*>(&error) != nullptr) throw;
    throw BackupCryptoError(WRONG_KEY_OR_DAMAGED_MESSAGE, std::current_exception());
  }
}

fs::path config_path(const fs::path& data_dir) { return data_dir / CONFIG_FILE_NAME; }

// Without `replace`, an existing regular file must hold the key derived from `data_key` and is
// left untouched; otherwise the file is written fresh.
fs::path ensure_public_config(const fs::path& data_dir, ByteView data_key, const EnsureOptions& options) {
  const fs::path path = config_path(data_dir);
  const KeyBytes derived = public_key_bytes(data_key);
  std::error_code code;
  // An error while checking counts as no file, so the config is then written.
  if (!options.replace && fs::is_regular_file(path, code)) {
    // A damaged file raises the missing-or-damaged error here and stays as it is.
    if (load_public_key(data_dir).raw() != derived) throw BackupCryptoError(KEY_MISMATCH_MESSAGE);
    return path;
  }
  fs::create_directories(data_dir);
  atomic_file::replace(path, serialise_config(derived));
  return path;
}

// Any failure except out of memory becomes the key-file-missing error, with the cause kept.
PublicKey load_public_key(const fs::path& data_dir) {
  try {
    return load_key_file(config_path(data_dir));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw BackupCryptoError(KEY_FILE_MISSING_MESSAGE, std::current_exception());
  }
}

// Only BackupCryptoError means "cannot encrypt"; out of memory still propagates.
bool can_encrypt(const fs::path& data_dir) {
  try {
    load_public_key(data_dir);
    return true;
  } catch (const BackupCryptoError&) {
    return false;
  }
}

// "kdf" may be absent, but when present it must be an object.
bool is_usable_security_state(const nlohmann::json& data) {
  if (!data.is_object()) return false;
  if (const auto kdf = data.find("kdf"); kdf != data.end() && !kdf->is_object()) return false;
  // One complete wrap unlocks the data key with its secret; demanding both would lock the user out.
  for (const char* name : {"parola", "kurtarma"}) {
    if (const auto wrap = data.find(name); wrap != data.end() && is_complete_wrap(*wrap)) return true;
  }
  return false;
}

// With exceptions off, a syntax error yields a discarded value instead of throwing.
std::optional<nlohmann::json> parse_security_state(ByteView raw) {
  // nlohmann would skip a byte-order mark silently, so it is refused here first.
  if (!utf8::is_valid(raw) || utf8::starts_with_bom(raw)) return std::nullopt;
  try {
    auto document = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
    if (document.is_discarded() || !is_usable_security_state(document)) return std::nullopt;
    return document;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Returns the file's raw bytes, not a re-serialisation, so the recovery header matches the file
// byte for byte; the read bound also keeps it within seal's header limit.
std::optional<Bytes> usable_recovery_header(const fs::path& data_dir) {
  const fs::path path = data_dir / SECURITY_STATE_FILE_NAME;
  // Asked at every request until a password is set: a missing file is the common case, not an error.
  std::error_code code;
  // An error while checking counts as absent.
  if (!fs::exists(path, code)) return std::nullopt;
  try {
    Bytes raw = read_bounded(path, MAX_RECOVERY_HEADER_BYTES);
    if (parse_security_state(raw)) return raw;
  } catch (const std::exception&) {
    // Unreadable counts as unusable: the caller then takes no sealed backup.
  }
  return std::nullopt;
}

// Uses the current security file when present; otherwise the archive whose name sorts last; an
// empty result when neither exists. Unlike usable_recovery_header, the content is not checked, and
// read failures propagate.
Bytes recovery_metadata(const fs::path& data_dir, const RecoveryMetadataOptions& options) {
  const fs::path current = data_dir / SECURITY_STATE_FILE_NAME;
  std::error_code code;
  if (fs::is_regular_file(current, code)) return read_bounded(current, MAX_RECOVERY_HEADER_BYTES);

  const bool windows = environment::is_windows(options.platform ? *options.platform : environment::current_platform());
  if (!fs::exists(data_dir, code)) return {};
  std::optional<fs::path> chosen;
  std::string chosen_name;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = file_names::name_bytes(entry.path().filename());
    // Like the current file, an archive is a candidate only as a regular file (or a link to one).
    std::error_code type_code;
    if (!is_archive_name(name, windows) || !entry.is_regular_file(type_code)) continue;
    // The later-sorting name wins, which with timestamped archive names is the newest archive.
    if (!chosen || file_names::sorts_before(chosen_name, name, windows)) {
      chosen = entry.path();
      chosen_name = name;
    }
  }
  if (!chosen) return {};
  return read_bounded(*chosen, MAX_RECOVERY_HEADER_BYTES);
}

namespace detail {

// Takes the ephemeral key and nonce from the caller, so the same inputs always give the same
// container.
Bytes encrypt_bytes_with(ByteView plaintext, const PublicKey& public_key, ByteView recovery_header,
                         const PrivateKey& ephemeral, const Nonce& nonce) {
  const Pkey key = private_pkey(ephemeral.raw());
  return seal_bytes(plaintext, public_key, recovery_header, key.get(), nonce);
}

// HKDF-SHA256 of any output length, through the same derivation the sealing path uses.
Bytes hkdf_sha256(ByteView key, std::string_view info, std::size_t length) {
  Bytes out(length);
  hkdf(key, info, out);
  return out;
}

// The raw X25519 shared secret, returned unwiped to the caller.
KeyBytes exchange(const PrivateKey& own, const PublicKey& peer) {
  KeyBytes shared{};
  derive_shared(private_pkey(own.raw()).get(), public_pkey(peer).get(), shared);
  return shared;
}

}  // namespace detail

}  // namespace desktop::backup_crypto
