// Any bytes as a backup file for the hosted application's restore service, against a protected data
// directory: only the service's own errors or the container's, and a refused restore leaves every file
// of the data directory as it was.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "backend/src/backup_restore.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/backup_crypto.hpp"
#include "fuzz_support.hpp"
#include "hosted_support.hpp"

namespace bc = desktop::backup_crypto;
namespace fs = std::filesystem;
namespace restore = backend::backup_restore;
using fuzz_support::check;

namespace {

struct Place {
  fs::path backup;
  fs::path data;
  std::map<std::string, std::string> files;  // the data directory as it was made

  Place() {
    const fs::path& root = fuzz_support::scratch_dir();
    backup = root / "yedek.tsbak";
    data = root / "veri";
    hosted_support::make_protected_data_dir(data);
    files = hosted_support::tree(data);
  }

  void put_back() const {
    fs::remove_all(data);
    fs::create_directories(data);
    for (const auto& [name, content] : files) hosted_support::write_text(data / name, content);
  }
};

// A recovery header whose wraps ask for more than the cheapest Argon2id would spend the fuzzer's time
// in the key derivation, which the security state's own target covers.
bool costly(const std::uint8_t* data, std::size_t size) {
  try {
    const auto header = bc::embedded_recovery_metadata(bc::ByteView(data, size));
    const auto state = backend::security_state::parse(header);
    return state && !(state->kdf == hosted_support::CHEAP_KDF);
  } catch (const bc::BackupCryptoError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Place place;
  if (size >= bc::MAGIC.size() && std::equal(bc::MAGIC.begin(), bc::MAGIC.end(), data) && costly(data, size)) {
    return -1;
  }
  fuzz_support::write_file(place.backup, data, size);
  const fs::path db = place.data / "db.sqlite3";
  // Both secrets: the password is tried first, the recovery key when it does not open the header.
  bool refused = true;
  try {
    restore::restore_database(place.backup, db, hosted_support::PASSWORD, hosted_support::RECOVERY_KEY,
                              {.migration_sources = hosted_support::migration_sources()});
    refused = false;
  } catch (const restore::BackupRestoreError&) {
  } catch (const bc::BackupCryptoError&) {
  } catch (const bc::OpenSslError&) {
    // A small-order ephemeral key in a sealed container: the key agreement itself fails.
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected error: %s\n", error.what());
    check(false, "the restore failed with another error than its own");
  }
  if (refused) {
    check(hosted_support::tree(place.data) == place.files, "a refused restore changed the data directory");
    return 0;
  }
  check(fs::is_regular_file(db), "a restore left no database");
  place.put_back();
  return 0;
}
