#include "backend/src/backup_files.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "base/file_reader.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/utf8.hpp"

namespace backend::backup_files {
namespace {

namespace crypto = desktop::backup_crypto;

// Held from choosing a name until the file is in place: two backups asked for in the same second would
// otherwise both pick the same free name and write through the same temporary file.
std::mutex naming_mutex;

bool is_container(const fs::path& path) {
  try {
    const auto head = base::file_reader::read_head(path, crypto::MAGIC.size());
    return head.size() == crypto::MAGIC.size() && std::equal(head.begin(), head.end(), crypto::MAGIC.begin());
  } catch (const fs::filesystem_error&) {
    // Unreadable: not known to be sealed.
    return false;
  }
}

}  // namespace

std::vector<Entry> list(const fs::path& backup_dir) {
  std::vector<Entry> entries;
  std::error_code code;
  if (!fs::is_directory(backup_dir, code)) return entries;
  for (const auto& item : fs::directory_iterator(backup_dir)) {
    std::error_code item_code;
    const fs::path& path = item.path();
    if (path.extension() != crypto::BACKUP_SUFFIX || !item.is_regular_file(item_code)) continue;
    const auto size = item.file_size(item_code);
    const auto modified = item.last_write_time(item_code);
    // Gone or unreadable meanwhile: not listed.
    if (item_code) continue;
    const std::u8string name = path.filename().u8string();
    // A name from elsewhere need not be UTF-8 (on systems other than Windows); the listing shows it.
    entries.push_back({desktop::utf8::replace_invalid(std::string(name.begin(), name.end())),
                       std::chrono::time_point_cast<file_stamp::TimePoint::duration>(
                           std::chrono::file_clock::to_sys(modified)),
                       size, is_container(path)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  return entries;
}

std::optional<fs::path> take_manual(const fs::path& db_path, const fs::path& backup_dir,
                                    file_stamp::TimePoint now) {
  std::lock_guard lock(naming_mutex);
  const fs::path target = file_stamp::unused_path(backup_dir, MANUAL_PREFIX, crypto::BACKUP_SUFFIX, now);
  return desktop::backup::named_backup(db_path, target);
}

fs::path take_transition(const fs::path& db_path, const fs::path& backup_dir, const secret::Key& data_key,
                         file_stamp::TimePoint now) {
  std::lock_guard lock(naming_mutex);
  const fs::path target = file_stamp::unused_path(backup_dir, TRANSITION_PREFIX, crypto::BACKUP_SUFFIX, now);
  const crypto::PublicKey key(crypto::public_key_bytes(data_key.bytes()));
  const crypto::Bytes header = crypto::recovery_metadata(db_path.parent_path());
  desktop::backup::sealed_backup(db_path, target, key, header);
  return target;
}

}  // namespace backend::backup_files
