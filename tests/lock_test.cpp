/*
 * Tests SingleInstanceLock and LockScope on POSIX: acquiring and releasing within one process, the
 * refusal error's texts and cause, and contention with a separate lock_holder process. The tests
 * also cover a killed holder, that the lock file keeps its content, directory creation, how
 * file-system errors are classified, close-on-exec, and release by scope and by destructor. The
 * Holder process reports its state as lines such as "held", "busy" and "released", and each test
 * reads that line before asserting, so the other process has reached that state first. Every test
 * gets a fresh temporary directory from LockTest.
 */
#include "desktop/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/errors.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using desktop::errors::AlreadyRunningError;
using desktop::lock::LockScope;
using desktop::lock::SingleInstanceLock;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using namespace std::string_literals;

namespace {

// The exact texts AlreadyRunningError is expected to carry. full_message joins them with a blank
// line.
constexpr const char* kMessage = "Tirvan Durov zaten çalışıyor. Aynı anda yalnızca bir kopya açılabilir.";
constexpr const char* kHint =
    "Açık olan pencereyi kullanın. Pencere görünmüyorsa oturumu kapatıp açın veya görev yöneticisinden "
    "programı sonlandırın.";

// The lock_holder program in another process, talked to line by line over its stdin and stdout.
class Holder : public test_support::PipedProcess {
 public:
  // Runs the lock_holder test program on the given lock path, with its stdin and stdout connected
  // to this process through pipes.
  explicit Holder(const fs::path& lock_path)
      : PipedProcess({std::string(TS_TEST_PROGRAMS_DIR) + "/lock_holder", lock_path.string()}) {}
};

class LockTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // The file does not exist yet; acquire is what creates it.
  fs::path path = tmp / "instance.lock";
};

}  // namespace

TEST_F(LockTest, HeldFromAcquireToReleaseAndAgainAfterwards) {
  SingleInstanceLock first(path);
  SingleInstanceLock second(path);
  EXPECT_EQ(first.path(), path);
  // Before acquire there is no open descriptor.
  EXPECT_EQ(first.handle(), std::nullopt);

  first.acquire();
  const auto handle = first.handle();
  ASSERT_TRUE(handle.has_value());
  first.acquire();  // already held: nothing happens
  EXPECT_EQ(first.handle(), handle);
  EXPECT_EQ(first.mutex_handle(), std::nullopt);  // the named mutex exists only on Windows

  // flock belongs to the open file: another object in this process is refused like another process.
  EXPECT_THROW(second.acquire(), AlreadyRunningError);
  EXPECT_EQ(second.handle(), std::nullopt);

  first.release();  // one release after two acquires frees it
  EXPECT_EQ(first.handle(), std::nullopt);
  // Release leaves the lock file in place and only gives up the lock.
  EXPECT_TRUE(fs::exists(path));
  second.acquire();
  EXPECT_TRUE(second.handle().has_value());
  second.release();
  // A second release on an object that holds nothing does not throw.
  second.release();

  first.acquire();  // a released object can be acquired again
  EXPECT_TRUE(first.handle().has_value());
}

TEST_F(LockTest, ReleaseWithoutTheLockIsQuiet) {
  SingleInstanceLock never(path);
  EXPECT_NO_THROW(never.release());
  EXPECT_NO_THROW(never.release());
  // Release on a lock that was never acquired does not create the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LockTest, RefusalCarriesTheTextsTitleAndExitCode) {
  SingleInstanceLock first(path);
  first.acquire();
  SingleInstanceLock second(path);
  try {
    second.acquire();
    FAIL() << "acquired a held lock";
  } catch (const AlreadyRunningError& error) {
    EXPECT_STREQ(error.what(), kMessage);
    EXPECT_EQ(error.hint(), kHint);
    EXPECT_EQ(error.full_message(), std::string(kMessage) + "\n\n" + kHint);
    EXPECT_EQ(error.title(), "Tirvan Durov zaten çalışıyor");
    EXPECT_EQ(error.exit_code(), 2);
    // The locking call's own error stays as the cause: another holder is not a drive without locks.
    try {
      std::rethrow_if_nested(error);
      FAIL() << "no cause kept";
    } catch (const std::system_error& cause) {
      // A non-blocking flock on a file that is already locked fails with EWOULDBLOCK, which maps
      // to operation_would_block.
      EXPECT_EQ(cause.code(), std::errc::operation_would_block);
    }
  }
}

TEST_F(LockTest, AnotherProcessHoldsTheLockUntilItReleases) {
  Holder holder(path);
  // Waiting for "held" makes sure the child owns the lock before this process tries to take it.
  ASSERT_EQ(holder.read_line(), "held");

  SingleInstanceLock lock(path);
  EXPECT_THROW(lock.acquire(), AlreadyRunningError);

  holder.write_line("release");
  ASSERT_EQ(holder.read_line(), "released");  // the holder is still running
  EXPECT_NO_THROW(lock.acquire());

  // Closing the child's stdin lets it finish, and a clean exit gives status 0.
  holder.close_input();
  const int status = holder.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LockTest, HolderKilledWhileHoldingLeavesNoStaleLock) {
  Holder holder(path);
  ASSERT_EQ(holder.read_line(), "held");
  // SIGKILL gives the child no chance to release. The flock goes away only because the kernel
  // closes the killed process's descriptors.
  holder.kill(SIGKILL);
  const int status = holder.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_TRUE(fs::exists(path));
  SingleInstanceLock lock(path);
  EXPECT_NO_THROW(lock.acquire());
}

TEST_F(LockTest, AnotherProcessIsRefusedWhileWeHoldTheLock) {
  SingleInstanceLock lock(path);
  lock.acquire();
  {
    Holder holder(path);
    EXPECT_EQ(holder.read_line(), "busy");
    const int status = holder.wait();
    // The helper exits with 2, the same code AlreadyRunningError carries.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
  lock.release();
  Holder holder(path);
  EXPECT_EQ(holder.read_line(), "held");
}

TEST_F(LockTest, LockFileIsNeverTruncatedNorRemoved) {
  // The s suffix keeps the embedded NUL byte and everything after it in the std::string.
  const std::string content = "önceki içerik\n\x00\x01 ikili"s;
  write_file(path, content);
  {
    SingleInstanceLock lock(path);
    lock.acquire();
    EXPECT_EQ(read_file(path), content);
    lock.release();
  }
  EXPECT_EQ(read_file(path), content);

  Holder holder(path);  // the content does not stand in the way
  EXPECT_EQ(holder.read_line(), "held");
}

TEST_F(LockTest, CreatesMissingDirectories) {
  const auto nested = tmp / "a" / "b" / "instance.lock";
  SingleInstanceLock lock(nested);
  lock.acquire();
  EXPECT_TRUE(fs::is_regular_file(nested));
  // A lock file the lock creates itself is left empty.
  EXPECT_EQ(fs::file_size(nested), 0u);
}

TEST_F(LockTest, FileSystemFailuresAreNotReportedAsAlreadyRunning) {
  write_file(tmp / "dosya", "x");
  fs::create_directories(tmp / "klasor.lock");
  const fs::path cases[] = {
      tmp / "dosya" / "instance.lock",  // the parent is a file
      tmp / "klasor.lock",              // the lock file is a directory
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.string());
    SingleInstanceLock lock(bad);
    // These failures must come out as filesystem_error, not as the lock being held elsewhere, and
    // must leave no handle behind.
    EXPECT_THROW(lock.acquire(), fs::filesystem_error);
    EXPECT_EQ(lock.handle(), std::nullopt);
  }
}

TEST_F(LockTest, LockFileIsNotInheritedByChildProcesses) {
  SingleInstanceLock lock(path);
  lock.acquire();
  // FD_CLOEXEC on the lock descriptor means a program started with exec does not inherit the lock
  // and keep it alive.
  const int flags = ::fcntl(*lock.handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(LockTest, ScopeHoldsTheLockAndReleasesItHoweverItEnds) {
  SingleInstanceLock lock(path);
  SingleInstanceLock other(path);
  {
    LockScope scope(lock);
    EXPECT_EQ(&scope.lock(), &lock);
    EXPECT_TRUE(lock.handle().has_value());
    // The LockScope constructor acquires, so a scope on a second object over the same file throws
    // before the scope exists.
    EXPECT_THROW(LockScope{other}, AlreadyRunningError);
  }
  EXPECT_EQ(lock.handle(), std::nullopt);

  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    // The scope's destructor runs while the exception unwinds, so the lock is free by the time the
    // catch block ends.
    LockScope scope(lock);
    throw Boom("içeride");
  } catch (const Boom& error) {
    EXPECT_STREQ(error.what(), "içeride");
  }
  EXPECT_EQ(lock.handle(), std::nullopt);
  EXPECT_NO_THROW(other.acquire());
}

TEST_F(LockTest, DestroyedLockLetsGo) {
  {
    // The destructor alone must release the lock, with no release call.
    SingleInstanceLock lock(path);
    lock.acquire();
  }
  Holder holder(path);
  EXPECT_EQ(holder.read_line(), "held");
}
