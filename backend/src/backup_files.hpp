#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/src/file_stamp.hpp"
#include "backend/src/secret.hpp"

namespace backend::backup_files {

namespace fs = std::filesystem;

// A backup taken on request ("elle-<timestamp>.tsbak") and the one taken before the password changes
// ("gecis-<timestamp>.tsbak"). Neither name is one that rotation deletes. Many threads may take them at
// once; each gets a file of its own.
inline constexpr const char* MANUAL_PREFIX = "elle-";
inline constexpr const char* TRANSITION_PREFIX = "gecis-";

struct Entry {
  std::string name;
  file_stamp::TimePoint modified;
  std::uintmax_t size = 0;
  bool sealed = false;
};

// The regular ".tsbak" files of the backups directory, newest first (equal times by name, greater
// first); empty when the directory does not exist. Sealed means the file begins with the container's
// magic bytes. A name's bytes that are not UTF-8 show as U+FFFD.
std::vector<Entry> list(const fs::path& backup_dir);

// A backup taken now by the daily backup's rule (sealed when a password is set, plain otherwise);
// absent when it had to be sealed and could not be (the reason is logged).
std::optional<fs::path> take_manual(const fs::path& db_path, const fs::path& backup_dir,
                                    file_stamp::TimePoint now);

// A backup sealed for `data_key` whose recovery header is the security state in force now, so that
// the secrets of before a change keep opening it.
fs::path take_transition(const fs::path& db_path, const fs::path& backup_dir, const secret::Key& data_key,
                         file_stamp::TimePoint now);

}  // namespace backend::backup_files
