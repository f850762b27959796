// Loads any bytes as yedekleme.json: only BackupCryptoError, agreeing with can_encrypt; and writing
// the key file for the fixed data key never overwrites it (a damaged file or another key is refused).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backup_crypto.hpp"
#include "fuzz_support.hpp"

namespace bc = desktop::backup_crypto;
using fuzz_support::check;
using fuzz_support::DATA_KEY;

namespace {

// Reads the file back as raw bytes, so the final comparison sees every byte, NULs and a byte-order
// mark included.
std::string read_all(const bc::fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process: the public key the fixed data key yields, which every loaded key is
  // compared against.
  static const bc::PublicKey own(bc::public_key_bytes(DATA_KEY));
  const auto& dir = fuzz_support::scratch_dir();
  const auto path = bc::config_path(dir);
  fuzz_support::write_file(path, data, size);

  std::optional<bc::PublicKey> loaded;
  try {
    loaded = bc::load_public_key(dir);
  } catch (const bc::BackupCryptoError& error) {
    // Every way the file can fail to load must surface as this one message, with the underlying
    // error attached as its cause.
    check(std::string_view(error.what()) == bc::KEY_FILE_MISSING_MESSAGE, "unexpected message");
    check(error.cause() != nullptr, "refusal without its cause");
  }
  check(bc::can_encrypt(dir) == loaded.has_value(), "can_encrypt disagrees with load_public_key");

  try {
    // Without the replace option the call may only accept a file holding this key: an unloadable
    // file reports missing, and a loadable other key reports mismatch.
    bc::ensure_public_config(dir, DATA_KEY);
    check(loaded == own, "key file accepted for another data key");
  } catch (const bc::BackupCryptoError& error) {
    check(loaded != own, "own key file refused");
    check(
        std::string_view(error.what()) == (loaded ? bc::KEY_MISMATCH_MESSAGE : bc::KEY_FILE_MISSING_MESSAGE),
        "unexpected message");
  }
  // This holds whether the call above accepted or refused.
  check(read_all(path) == fuzz_support::text_of(data, size), "existing key file was changed");
  return 0;
}
