/*
 * Tests atomic_file's replace and Writer. Content is written under the target's full name plus
 * ".tmp" and reaches the target only at the end. A failed write, a failed rename or a Writer
 * dropped without commit leaves the old target untouched and no temporary behind. A leftover
 * temporary, even a symlink, is removed before writing; one that cannot be removed stops the call
 * first. Failures surface as filesystem_error carrying the system error and, for write failures,
 * the temporary path.
 */
#include "desktop/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "support/test_support.hpp"

using namespace desktop;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// `temporary` is `target` with ".tmp" appended to the whole name, extension included, as the first
// test pins down.
class AtomicFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir / "gunluk-2024-05-01.tsbak";
  fs::path temporary = dir / "gunluk-2024-05-01.tsbak.tmp";
};

// Lowers the file-size limit so that writes past it fail with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  // Saves the current limit, then sets SIGXFSZ to ignored before lowering the soft limit. Writing
  // past RLIMIT_FSIZE otherwise raises that signal, whose default action ends the process;
  // ignored, the write fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the saved limit, then the previous handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace

TEST_F(AtomicFile, TemporaryNameIsTheFullTargetNameWithTmpAppended) {
  EXPECT_EQ(atomic_file::temporary_path(target), temporary);
  EXPECT_EQ(atomic_file::temporary_path("yedekleme.json"), fs::path("yedekleme.json.tmp"));
}

TEST_F(AtomicFile, WritesNewFileAndReplacesAnExistingOneLeavingNoTemporary) {
  atomic_file::replace(target, std::string("ilk"));
  EXPECT_EQ(read_file(target), "ilk");
  EXPECT_FALSE(fs::exists(temporary));

  // The bytes include NUL, 0xFF, LF and CR, so any text-mode translation or truncation at a NUL
  // would show in the comparison.
  const std::vector<std::uint8_t> binary = {0x00, 0xFF, 0x0A, 0x0D, 0x00};
  atomic_file::replace(target, binary);
  EXPECT_EQ(read_file(target), std::string("\x00\xFF\n\r\x00", 5));
  EXPECT_FALSE(fs::exists(temporary));

  // Empty content still replaces the file and leaves it at size zero.
  atomic_file::replace(target, std::string());
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicFile, LeftoverTemporaryFromAnInterruptedWriteIsRemovedFirst) {
  // A 10000-byte leftover larger than the new content. Reading exactly "yeni" afterwards shows the
  // temporary was removed, not written over in place.
  write_file(temporary, std::string(10000, 'x'));
  atomic_file::replace(target, std::string("yeni"));
  EXPECT_EQ(read_file(target), "yeni");
  EXPECT_FALSE(fs::exists(temporary));

  write_file(temporary, "artık");
  atomic_file::remove_leftover(target);
  EXPECT_FALSE(fs::exists(temporary));
  // A second call with nothing left must not throw.
  atomic_file::remove_leftover(target);  // nothing left: no error
}

TEST_F(AtomicFile, LeftoverLinkIsRemovedNotFollowed) {
  const fs::path elsewhere = dir / "baska.txt";
  write_file(elsewhere, "dokunma");
  // The temporary name is a symlink to another file. replace must remove the link itself, so the
  // other file keeps its text and the target ends up a regular file.
  fs::create_symlink(elsewhere, temporary);
  atomic_file::replace(target, std::string("yeni"));
  EXPECT_EQ(read_file(target), "yeni");
  EXPECT_EQ(read_file(elsewhere), "dokunma");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicFile, WriteFailureLikeAFullDiskKeepsTheOldFileAndRemovesTheTemporary) {
  write_file(target, "eski tam yedek");
  {
    // A 4096-byte limit against 1 MiB of content (1 << 20 bytes), so the write into the temporary
    // fails partway.
    const FileSizeLimit limit(4096);
    try {
      atomic_file::replace(target, std::string(1 << 20, 'y'));
      FAIL() << "write past the limit succeeded";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_too_large);
      // The error names the temporary, because the write failed there and not at the target.
      EXPECT_EQ(error.path1(), temporary);
    }
  }
  EXPECT_EQ(read_file(target), "eski tam yedek");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFile, RenameFailureKeepsWhatIsInTheWayAndRemovesTheTemporary) {
  // The target is a non-empty directory, so the final rename fails after the temporary was fully
  // written.
  fs::create_directories(target / "icerik");
  EXPECT_THROW(atomic_file::replace(target, std::string("yeni")), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(target / "icerik"));
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFile, MissingParentDirectoryIsAFileSystemError) {
  const fs::path nested = dir / "yok" / "dosya.json";
  try {
    atomic_file::replace(nested, std::string("{}"));
    FAIL() << "wrote into a missing directory";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir / "yok"));
}

TEST_F(AtomicFile, LeftoverThatCannotBeRemovedStopsBeforeAnythingIsWritten) {
  write_file(target, "eski");
  // A non-empty directory sits under the temporary name and cannot be removed, so replace throws
  // before writing and the old target stays.
  write_file(temporary / "dolu", "x");  // a non-empty directory under the temporary name
  EXPECT_THROW(atomic_file::replace(target, std::string("yeni")), fs::filesystem_error);
  EXPECT_EQ(read_file(target), "eski");
}

TEST_F(AtomicFile, WriterPutsItsPiecesInPlaceOnlyOnCommit) {
  write_file(target, "eski tam yedek");
  {
    atomic_file::Writer file(target);
    file.write(std::vector<std::uint8_t>{'a', 'b', 'c'});
    file.write(std::vector<std::uint8_t>{'d', 'e'});
    // write_at overwrites in place at offset 1: "abcde" becomes "aBcde", and the size stays 5.
    file.write_at(1, std::vector<std::uint8_t>{'B'});
    EXPECT_EQ(file.size(), 5u);
    EXPECT_EQ(file.temporary(), temporary);
    // Until the commit the pieces are in the temporary file only.
    EXPECT_EQ(read_file(temporary), "aBcde");
    EXPECT_EQ(read_file(target), "eski tam yedek");
    file.commit();
  }
  EXPECT_EQ(read_file(target), "aBcde");
  EXPECT_FALSE(fs::exists(temporary));

  {
    // Dropped without commit: the temporary holding 70000 bytes is removed, and the committed
    // target is unchanged.
    atomic_file::Writer abandoned(target);
    abandoned.write(std::vector<std::uint8_t>(70000, 'x'));
  }
  EXPECT_EQ(read_file(target), "aBcde");
  EXPECT_FALSE(fs::exists(temporary));
}
