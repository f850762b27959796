// Rewrites a sealed backup and the key file over and over until it is killed; prints "hazir" once
// both have been replaced at least once. Used by the crash-consistency test.
#include <cstdio>
#include <vector>

#include "crash_payload.hpp"
#include "desktop/backup_crypto.hpp"

namespace crypto = desktop::backup_crypto;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  const crypto::PublicKey sealing(crypto::public_key_bytes(crash_payload::sealing_key()));
  for (std::uint64_t generation = 1;; ++generation) {
    const auto payload = crash_payload::make(generation);
    crypto::encrypt_to_path(payload, dir / crash_payload::BACKUP_NAME, sealing, crash_payload::header());
    crypto::ensure_public_config(dir, crash_payload::key_file_key(generation), {.replace = true});
    if (generation == 1) {
      std::puts("hazir");
      std::fflush(stdout);
    }
  }
}
