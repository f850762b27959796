// Reads the recovery header of any bytes, then opens the same bytes with the fixed data key: the two
// readers share the structural checks, so they must refuse the same inputs with the same message,
// and a container that opens must have had its header read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backup_crypto.hpp"
#include "fuzz_support.hpp"

namespace bc = desktop::backup_crypto;
using fuzz_support::check;
using fuzz_support::DATA_KEY;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bc::ByteView container(data, size);
  std::optional<bc::Bytes> header;
  std::string refusal;
  try {
    header = bc::embedded_recovery_metadata(container);
  } catch (const bc::BackupCryptoError& error) {
    refusal = error.what();
    check(refusal == bc::NOT_A_BACKUP_MESSAGE || refusal == bc::HEADER_DAMAGED_MESSAGE,
          "header refused with an unexpected message");
  }
  if (header) {
    check(size > 54 + header->size(), "header reaches the end of the file");
    const std::uint64_t length = (std::uint64_t{data[50]} << 24) | (std::uint64_t{data[51]} << 16) |
                                 (std::uint64_t{data[52]} << 8) | data[53];
    check(length == header->size(), "header length differs from the stored one");
    check(std::equal(header->begin(), header->end(), data + 54), "header bytes differ from the file");
  }

  try {
    bc::decrypt_bytes(container, DATA_KEY);
    check(header.has_value(), "opened a container whose header was refused");
  } catch (const bc::BackupCryptoError& error) {
    if (header) {
      check(std::string_view(error.what()) == bc::WRONG_KEY_OR_DAMAGED_MESSAGE,
            "a readable header but another refusal than a failed authentication");
    } else {
      check(refusal == error.what(), "the two readers refuse with different messages");
    }
  } catch (const bc::OpenSslError& error) {
    check(header.has_value(), "key agreement reached with a refused header");
    check(std::string_view(error.what()).find("(EVP_PKEY_derive)") != std::string_view::npos,
          "OpenSSL failed elsewhere than the key agreement");
  }
  return 0;
}
