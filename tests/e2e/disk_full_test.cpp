// A backup that runs out of space fails cleanly: earlier backups stay, no temporary file remains,
// and the start ends with the generic message.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A tmpfs of a few megabytes; needs the right to mount (CI runs as root).
class SmallDisk {
 public:
  // Mounts a tmpfs of the given size. On failure it keeps the strerror text instead of throwing,
  // so that a test can skip when mounting is not allowed.
  SmallDisk(const TempDir& temp, const std::string& size) : path_(temp / "disk") {
    fs::create_directories(path_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  // MNT_DETACH unmounts lazily, so the mount goes away even if files on it are still open.
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Copying is deleted so that only one object can unmount the disk.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string error_;
};

// The recursive CTE counts from 1 up to `photos` and inserts one 4000-byte random blob per number.
// For example, 800 rows hold 3.2 MB of blobs, plus page overhead.
void make_database(const fs::path& path, int photos) {
  fs::create_directories(path.parent_path());
  desktop::sqlite_db::Connection db(path, {.create = true});
  db.execute("CREATE TABLE foto (id INTEGER PRIMARY KEY, veri BLOB)");
  db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(photos) +
             ") INSERT INTO foto (veri) SELECT randomblob(4000) FROM n");
}

// The names are sorted so they can be compared with an ordered expected vector.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fixed date, so the new backup's name comes from this value rather than from the clock, one day
// after the two existing files.
constexpr std::chrono::year_month_day kToday{std::chrono::year(2026), std::chrono::December, std::chrono::day(16)};

}  // namespace

// The two older backups of 1.4 MB each fill 2.8 MB of the 4 MB disk. That leaves about 1.2 MB,
// less than the 3.3 MB database image.
TEST(DiskFull, ABackupThatDoesNotFitFailsAndKeepsTheEarlierOnes) {
  TempDir temp;
  SmallDisk disk(temp, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here (" << disk.error() << "); run as root";
  make_database(temp / "data" / "db.sqlite3", 800);  // about 3.3 MB, on the ordinary disk
  const fs::path backups = disk.path() / "backups";
  const std::string older(1'400'000, 'e');
  test_support::write_file(backups / "gunluk-2026-12-14.tsbak", older);
  test_support::write_file(backups / "gunluk-2026-12-15.tsbak", older);

  // Plain mode (no password): the image itself does not fit.
  EXPECT_THROW(desktop::backup::daily_backup(temp / "data" / "db.sqlite3", backups, {.today = kToday}),
               fs::filesystem_error);
  // Only the two earlier backups remain, with no backup for the 16th and no leftover temporary
  // file.
  EXPECT_EQ(names(backups), (std::vector<std::string>{"gunluk-2026-12-14.tsbak", "gunluk-2026-12-15.tsbak"}));

  // A sealed container over an existing backup: the target keeps its old bytes.
  namespace crypto = desktop::backup_crypto;
  const crypto::PublicKey key(crypto::public_key_bytes(std::vector<std::uint8_t>(32, 0x42)));
  const std::vector<std::uint8_t> large(3'000'000, 0x17);
  // The 3 MB plaintext cannot fit in the remaining space. The write must fail with
  // filesystem_error while the existing target keeps its bytes, as the loop below checks.
  EXPECT_THROW(crypto::encrypt_to_path(large, backups / "gunluk-2026-12-15.tsbak", key), fs::filesystem_error);
  EXPECT_EQ(names(backups), (std::vector<std::string>{"gunluk-2026-12-14.tsbak", "gunluk-2026-12-15.tsbak"}));
  for (const char* name : {"gunluk-2026-12-14.tsbak", "gunluk-2026-12-15.tsbak"}) {
    EXPECT_EQ(test_support::read_file(backups / name), older) << name;
  }
}

TEST(DiskFull, TheStartEndsWithTheGenericMessage) {
  TempDir temp;
  SmallDisk disk(temp, "6m");
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here (" << disk.error() << "); run as root";
  const fs::path root = disk.path() / "veri";
  // The database takes about 4.1 MB of the 6 MB disk, so a backup of it cannot fit beside it.
  make_database(root / "data" / "db.sqlite3", 1000);  // about 4.1 MB of the 6
  const fs::path bin = e2e::fake_zenity(temp);

  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"},
                                       {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // The backups directory exists but is empty.
  EXPECT_EQ(names(root / "backups"), std::vector<std::string>{}) << "no backup and no temporary file";
  const std::string log = test_support::read_file(root / "logs" / "uygulama.log");
  EXPECT_NE(log.find("ERROR tirvan_vezav Açılışta beklenmeyen hata."), std::string::npos) << log;
  EXPECT_NE(log.find("filesystem_error"), std::string::npos) << log;
  // fake_zenity appended the dialog's arguments to this file, one per line.
  const std::string dialog = test_support::read_file(temp / "zenity.txt");
  EXPECT_NE(dialog.find("--title=Tirvan Durov açılamadı\n--text=Program açılırken beklenmeyen bir hata oluştu."),
            std::string::npos)
      << dialog;
}
