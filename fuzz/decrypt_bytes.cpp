// Opens any bytes as a sealed backup with a fixed data key. Only BackupCryptoError, or OpenSSL's own
// error for a small-order ephemeral key, may come out; a container that opens must have the exact
// layout and its plaintext must survive sealing it again under the same recovery header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/backup_crypto.hpp"
#include "fuzz_support.hpp"

namespace bc = desktop::backup_crypto;
using fuzz_support::check;
using fuzz_support::DATA_KEY;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bc::PublicKey recipient(bc::public_key_bytes(DATA_KEY));
  const bc::ByteView container(data, size);
  bc::Bytes plaintext;
  try {
    plaintext = bc::decrypt_bytes(container, DATA_KEY);
  } catch (const bc::BackupCryptoError& error) {
    check(*error.what() != '\0', "empty message");
    return 0;
  } catch (const bc::OpenSslError& error) {
    check(std::string_view(error.what()).find("(EVP_PKEY_derive)") != std::string_view::npos,
          "OpenSSL failed elsewhere than the key agreement");
    return 0;
  }

  const bc::Bytes header = bc::embedded_recovery_metadata(container);
  check(size == 54 + header.size() + plaintext.size() + 16, "opened container has another layout");
  if (header.size() > bc::MAX_RECOVERY_HEADER_BYTES) return 0;
  const bc::Bytes again = bc::encrypt_bytes(plaintext, recipient, header);
  check(bc::embedded_recovery_metadata(again) == header, "resealed header differs");
  check(bc::decrypt_bytes(again, DATA_KEY) == plaintext, "resealed plaintext differs");
  return 0;
}
