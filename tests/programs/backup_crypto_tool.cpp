// Seals or opens a backup in a process of its own, so that tests can check that a container
// written by one process opens in another.
//   backup_crypto_tool seal <data-dir> <target>
//     plaintext on stdin; the key file and the security state are taken from <data-dir>
//   backup_crypto_tool open <container>
//     data key as hex on stdin; plaintext on stdout
// A BackupCryptoError prints its message on stderr and exits with 3.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "desktop/backup_crypto.hpp"

namespace bc = desktop::backup_crypto;

namespace {

bc::Bytes read_all(std::FILE* file) {
  bc::Bytes out;
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

bc::Bytes from_hex(const bc::Bytes& text) {
  bc::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair(text.begin() + i, text.begin() + i + 2);
    out.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  return out;
}

bc::Bytes read_file(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) throw std::runtime_error("okunamadı");
  bc::Bytes out = read_all(file);
  std::fclose(file);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "seal" && argc == 4) {
      const bc::Bytes plaintext = read_all(stdin);
      const auto header = bc::usable_recovery_header(argv[2]);
      bc::encrypt_to_path(plaintext, argv[3], bc::load_public_key(argv[2]), header.value_or(bc::Bytes{}));
      return 0;
    }
    if (mode == "open" && argc == 3) {
      const bc::Bytes data_key = from_hex(read_all(stdin));
      const bc::Bytes plaintext = bc::decrypt_bytes(read_file(argv[2]), data_key);
      std::fwrite(plaintext.data(), 1, plaintext.size(), stdout);
      return 0;
    }
  } catch (const bc::BackupCryptoError& error) {
    std::fputs(error.what(), stderr);
    return 3;
  }
  return 2;
}
