/*
 * Keeps the data key sealed twice, once under a key derived from the password and once under one
 * derived from the recovery key, and converts that state to and from a one-line JSON file in the
 * data directory. create and with_new_password build wraps through seal, which derives a wrapping
 * key from the secret and a fresh salt and encrypts the data key with AES-256-GCM; unwrap reverses
 * this for one slot. parse accepts a document only when its format version, KDF parameters and at
 * least one wrap pass their checks, and read feeds it the bytes crypto::usable_recovery_header
 * yields. write serialises a State and hands it to replace_file, which archives the present file
 * before atomically replacing it.
 */
#include "backend/src/security_state.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file_reader.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/base64.hpp"
#include "webapp/json_writer.hpp"

namespace backend::security_state {
namespace {

namespace crypto = desktop::backup_crypto;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Size of Wrap::sealed: nonce, then the encrypted data key, then the tag; with a 32-byte key that
// is 12 + 32 + 16 = 60 bytes.
constexpr std::size_t SEALED_BYTES = NONCE_BYTES + secret::KEY_BYTES + TAG_BYTES;

// Associated data of each wrap: a wrap moved to the other slot does not open.
constexpr std::string_view PASSWORD_LABEL = "tirvan-durov/guvenlik/parola/v1";
constexpr std::string_view RECOVERY_LABEL = "tirvan-durov/guvenlik/kurtarma/v1";

// The same member name carries the document's format version at the top level and the KDF version
// inside the kdf object.
constexpr const char* VERSION_MEMBER = "surum";
constexpr const char* KDF_MEMBER = "kdf";
constexpr const char* PASSWORD_MEMBER = "parola";
constexpr const char* RECOVERY_MEMBER = "kurtarma";
constexpr const char* SALT_MEMBER = "salt";
constexpr const char* SEALED_MEMBER = "sarmal";
constexpr const char* ALGORITHM_MEMBER = "algoritma";
constexpr const char* TIME_MEMBER = "zaman";
constexpr const char* MEMORY_MEMBER = "bellek_kib";
constexpr const char* LANES_MEMBER = "paralellik";

constexpr const char* CIPHER_FAILED_MESSAGE = "Veri anahtarı sarmalanamadı.";

// Lets a unique_ptr free the OpenSSL context on every exit, including when gcm or seal throws part
// way.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string_view label_of(Slot slot) { return slot == Slot::password ? PASSWORD_LABEL : RECOVERY_LABEL; }

// Returns a context with the key and nonce loaded and the slot label already fed as associated
// data (null output pointer), so callers only process the key bytes and handle the tag. The nonce
// length is set before the key and nonce are given, because the second init uses it. Any failed
// step throws.
CipherCtx gcm(bool encrypt, const secret::Key& key, const std::uint8_t* nonce, std::string_view label) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int ignored = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) <= 0 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce, encrypt ? 1 : 0) <= 0 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &ignored, reinterpret_cast<const unsigned char*>(label.data()),
                       static_cast<int>(label.size())) <= 0) {
    throw std::runtime_error(CIPHER_FAILED_MESSAGE);
  }
  return ctx;
}

Wrap seal(const secret::Key& data_key, Slot slot, std::string_view secret,
          const key_derivation::Params& kdf) {
  // Both buffers are sized up front so the nonce, ciphertext and tag are written in place into
  // sealed.
  Wrap wrap{Bytes(key_derivation::SALT_BYTES), Bytes(SEALED_BYTES)};
  secret::random_bytes(wrap.salt);
  // A fresh salt per wrap gives each wrap its own wrapping key, even when the password and
  // recovery key are the same string under the same parameters.
  const secret::Key wrapping = key_derivation::derive(secret, wrap.salt, kdf);
  std::uint8_t* nonce = wrap.sealed.data();
  // The random nonce fills the first NONCE_BYTES of sealed; the ciphertext follows it directly.
  secret::random_bytes(std::span(nonce, NONCE_BYTES));
  std::uint8_t* out = nonce + NONCE_BYTES;
  const CipherCtx ctx = gcm(true, wrapping, nonce, label_of(slot));
  int written = 0;
  int final_written = 0;
  // For GCM the final call adds no output, so the ciphertext is exactly KEY_BYTES long and the tag
  // is stored right after it, filling the last TAG_BYTES of sealed.
  if (EVP_CipherUpdate(ctx.get(), out, &written, data_key.bytes().data(),
                       static_cast<int>(secret::KEY_BYTES)) <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                          out + secret::KEY_BYTES) <= 0) {
    throw std::runtime_error(CIPHER_FAILED_MESSAGE);
  }
  return wrap;
}

ordered_json wrap_json(const Wrap& wrap) {
  ordered_json out;
  out[SALT_MEMBER] = desktop::base64::encode(wrap.salt);
  out[SEALED_MEMBER] = desktop::base64::encode(wrap.sealed);
  return out;
}

// Accepts only a JSON integer that is non-negative and fits 32 bits: 4294967296 gives nullopt, and
// so do -1, 3.0 or a string "3".
std::optional<std::uint32_t> bounded_number(const json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
  const auto value = member->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<key_derivation::Params> parse_kdf(const json& document) {
  const auto kdf = document.find(KDF_MEMBER);
  if (kdf == document.end() || !kdf->is_object()) return std::nullopt;
  const auto algorithm = kdf->find(ALGORITHM_MEMBER);
  if (algorithm == kdf->end() || *algorithm != KDF_ALGORITHM) return std::nullopt;
  // A missing or malformed version gives nullopt, which never equals the expected value, so it is
  // refused like a wrong one.
  if (bounded_number(*kdf, VERSION_MEMBER) != static_cast<std::uint32_t>(KDF_VERSION)) return std::nullopt;
  const auto time = bounded_number(*kdf, TIME_MEMBER);
  const auto memory = bounded_number(*kdf, MEMORY_MEMBER);
  const auto lanes = bounded_number(*kdf, LANES_MEMBER);
  if (!time || !memory || !lanes) return std::nullopt;
  const key_derivation::Params params{.time_cost = *time, .memory_kib = *memory, .parallelism = *lanes};
  // Parameters outside the accepted range are refused here, before derive could ever run with
  // them.
  if (!key_derivation::within_bounds(params)) return std::nullopt;
  return params;
}

std::optional<Wrap> parse_wrap(const json& document, const char* name) {
  const auto wrap = document.find(name);
  if (wrap == document.end() || !wrap->is_object()) return std::nullopt;
  const auto salt = wrap->find(SALT_MEMBER);
  const auto sealed = wrap->find(SEALED_MEMBER);
  if (salt == wrap->end() || sealed == wrap->end() || !salt->is_string() || !sealed->is_string())
    return std::nullopt;
  // Invalid Base64 throws DecodeError; catching it makes only this wrap absent, so parse can still
  // succeed through the other slot.
  try {
    Wrap out{desktop::base64::decode(salt->get_ref<const std::string&>()),
             desktop::base64::decode(sealed->get_ref<const std::string&>())};
    // A salt Argon2 refuses would fail the derivation at every attempt, not just refuse the secret.
    if (out.salt.size() < key_derivation::MIN_SALT_BYTES || out.sealed.size() != SEALED_BYTES)
      return std::nullopt;
    return out;
  } catch (const desktop::base64::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

// Both wraps share the same KDF parameters but each seal draws its own salt and nonce.
State create(const secret::Key& data_key, std::string_view password, std::string_view recovery_key,
             const key_derivation::Params& kdf) {
  return State{kdf, seal(data_key, Slot::password, password, kdf),
               seal(data_key, Slot::recovery_key, recovery_key, kdf)};
}

// The copy keeps kdf and the recovery wrap as they are, and the new password wrap reuses the
// stored parameters. data_key is expected to be the key the recovery wrap holds; nothing here
// checks that.
State with_new_password(const State& state, const secret::Key& data_key, std::string_view password) {
  State out = state;
  out.password = seal(data_key, Slot::password, password, state.kdf);
  return out;
}

// The size check repeats parse's, since a State can also be built in code; a shorter sealed buffer
// would otherwise be read past its end.
std::optional<secret::Key> unwrap(const State& state, Slot slot, std::string_view secret) {
  const std::optional<Wrap>& wrap = slot == Slot::password ? state.password : state.recovery_key;
  if (!wrap || wrap->sealed.size() != SEALED_BYTES) return std::nullopt;
  // A wrong secret still derives a key, just a different one; the mismatch only shows as a failed
  // tag check at the final call.
  const secret::Key wrapping = key_derivation::derive(secret, wrap->salt, state.kdf);
  const std::uint8_t* nonce = wrap->sealed.data();
  // Ciphertext starts after the nonce, and the tag starts KEY_BYTES further on.
  const std::uint8_t* ciphertext = nonce + NONCE_BYTES;
  // The tag call takes a non-const pointer; it only reads.
  std::array<std::uint8_t, TAG_BYTES> tag{};
  std::copy_n(ciphertext + secret::KEY_BYTES, TAG_BYTES, tag.begin());
  secret::Key data_key;
  const CipherCtx ctx = gcm(false, wrapping, nonce, label_of(slot));
  int written = 0;
  int final_written = 0;
  // The expected tag must be set before the final call, which is where GCM verifies it; a wrong
  // secret, the other slot's label or any altered byte all fail there.
  if (EVP_CipherUpdate(ctx.get(), data_key.bytes().data(), &written, ciphertext,
                       static_cast<int>(secret::KEY_BYTES)) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), data_key.bytes().data() + written, &final_written) <= 0) {
    // The key object wipes what was decrypted without being authenticated.
    return std::nullopt;
  }
  return data_key;
}

// ordered_json keeps insertion order, so the output always reads algorithm, version, time, memory,
// lanes inside kdf, then version, kdf and whichever wraps are present; an absent wrap is left out.
std::string serialise(const State& state) {
  ordered_json kdf;
  kdf[ALGORITHM_MEMBER] = KDF_ALGORITHM;
  kdf[VERSION_MEMBER] = KDF_VERSION;
  kdf[TIME_MEMBER] = state.kdf.time_cost;
  kdf[MEMORY_MEMBER] = state.kdf.memory_kib;
  kdf[LANES_MEMBER] = state.kdf.parallelism;
  ordered_json document;
  document[VERSION_MEMBER] = FORMAT_VERSION;
  document[KDF_MEMBER] = std::move(kdf);
  if (state.password) document[PASSWORD_MEMBER] = wrap_json(*state.password);
  if (state.recovery_key) document[RECOVERY_MEMBER] = wrap_json(*state.recovery_key);
  return webapp::json_writer::write(document);
}

// The version must be an unsigned integer equal to FORMAT_VERSION, so 1.0 is refused even though
// it compares equal to 1.
std::optional<State> parse(std::span<const std::uint8_t> raw) {
  const std::optional<json> document = crypto::parse_security_state(raw);
  if (!document) return std::nullopt;
  const auto version = document->find(VERSION_MEMBER);
  if (version == document->end() || !version->is_number_unsigned() || *version != FORMAT_VERSION) {
    return std::nullopt;
  }
  const auto kdf = parse_kdf(*document);
  if (!kdf) return std::nullopt;
  // Each wrap is parsed on its own; one that fails is left absent, and only when both are absent
  // is the whole state refused.
  State state{*kdf, parse_wrap(*document, PASSWORD_MEMBER), parse_wrap(*document, RECOVERY_MEMBER)};
  if (!state.password && !state.recovery_key) return std::nullopt;
  return state;
}

std::optional<State> read(const fs::path& data_dir) {
  const auto raw = crypto::usable_recovery_header(data_dir);
  if (!raw) return std::nullopt;
  return parse(*raw);
}

std::optional<fs::path> replace_file(const fs::path& data_dir, std::span<const std::uint8_t> content,
                                     const WriteOptions& options) {
  const fs::path current = data_dir / crypto::SECURITY_STATE_FILE_NAME;
  std::optional<fs::path> archive;
  std::error_code code;
  // The error_code overload does not throw; an error is treated as no current file, so nothing is
  // archived.
  if (fs::is_regular_file(current, code)) {
    // A copy, not a rename: the current file is in place at every instant.
    const base::file_reader::Bytes previous = base::file_reader::read_file(current);
    // The archive is written completely before the current file is touched, so a failure at that
    // step leaves the present file as it was.
    archive = file_stamp::unused_path(data_dir, crypto::SECURITY_ARCHIVE_PREFIX,
                                      crypto::SECURITY_ARCHIVE_SUFFIX, file_stamp::now(options.now));
    desktop::atomic_file::replace(*archive, previous);
  }
  // Makes the directory on a first write, when neither file exists yet.
  fs::create_directories(data_dir);
  desktop::atomic_file::replace(current, content);
  // The archive path, or nullopt when there was no file to keep.
  return archive;
}

std::optional<fs::path> write(const fs::path& data_dir, const State& state, const WriteOptions& options) {
  const std::string text = serialise(state);
  // The span views text, which lives until replace_file has returned.
  return replace_file(data_dir, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      options);
}

}  // namespace backend::security_state
