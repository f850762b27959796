/*
 * Keeps one running copy per lock file path. SingleInstanceLock::acquire creates the parent
 * directories, opens the lock file and takes a non-blocking exclusive lock on it: flock on POSIX,
 * a one-byte _locking region on Windows. When the lock is refused, the descriptor is closed and
 * AlreadyRunningError is thrown with the locking call's system error nested inside it. When it
 * succeeds, the descriptor is stored and, on Windows, the named app mutex is also created. release
 * closes the mutex first, then unlocks and closes the file; the destructor and LockScope both call
 * it.
 */
#include "desktop/lock.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/errors.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace desktop::lock {
namespace {

namespace fs = std::filesystem;

constexpr const char* MESSAGE = "Tirvan Durov zaten çalışıyor. Aynı anda yalnızca bir kopya açılabilir.";
constexpr const char* HINT =
    "Açık olan pencereyi kullanın. Pencere görünmüyorsa oturumu kapatıp açın veya görev yöneticisinden "
    "programı sonlandırın.";
constexpr const char* OPEN_FAILED = "Kilit dosyası açılamadı";
constexpr const char* LOCK_REFUSED = "Kilit konulamadı";

// Read and append, created when missing, never truncated, not inherited by child processes.
int open_lock_file(const fs::path& path) {
#ifdef _WIN32
  int fd = -1;
  // _SH_DENYNO lets every start open the file, so a second copy is refused by _locking rather than
  // by the open; _wsopen_s returns an errno value, hence generic_category.
  const errno_t error =
      ::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE);
  if (error != 0)
    throw fs::filesystem_error(OPEN_FAILED, path, std::error_code(error, std::generic_category()));
  return fd;
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw fs::filesystem_error(OPEN_FAILED, path, std::error_code(errno, std::generic_category()));
  return fd;
#endif
}

// The error of the locking call; none when the lock is ours. Another holder and a file system
// without locks (a network drive's ENOLCK) both refuse the start, but the log must tell them apart.
std::error_code try_lock(int fd) {
#ifdef _WIN32
  // The byte lock belongs to this handle: a second handle in this process is refused too.
  if (::_lseek(fd, 0, SEEK_SET) < 0 || ::_locking(fd, _LK_NBLCK, 1) != 0) {
    return std::error_code(errno, std::generic_category());
  }
#else
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::error_code(errno, std::generic_category());
#endif
  return {};
}

void unlock_and_close(int fd) {
#ifdef _WIN32
  // The unlock must name the region try_lock locked, one byte at offset 0, so the position is
  // reset first.
  if (::_lseek(fd, 0, SEEK_SET) >= 0) ::_locking(fd, _LK_UNLCK, 1);
  ::_close(fd);
#else
  ::flock(fd, LOCK_UN);
  ::close(fd);
#endif
}

std::optional<void*> create_app_mutex() {
#ifdef _WIN32
  const std::string name = APP_MUTEX_NAME;
  const std::wstring wide_name(name.begin(), name.end());
  HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide_name.c_str());
  // A failed mutex is not an error: acquire keeps the file lock and mutex_handle() stays empty.
  if (handle == nullptr) return std::nullopt;
  return handle;
#else
  return std::nullopt;
#endif
}

void close_app_mutex([[maybe_unused]] void* handle) {
#ifdef _WIN32
  ::CloseHandle(handle);
#endif
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(fs::path path) : path_(std::move(path)) {}

SingleInstanceLock::~SingleInstanceLock() { release(); }

void SingleInstanceLock::acquire() {
  if (handle_) return;
  // A bare file name has no parent path and is opened relative to the current directory.
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  const int fd = open_lock_file(path_);
  if (const std::error_code refused = try_lock(fd)) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    try {
      // Thrown and caught only so throw_with_nested can attach it as the cause, letting the log
      // tell another holder from a missing lock facility.
      throw std::system_error(refused, LOCK_REFUSED);
    } catch (const std::system_error&) {
      std::throw_with_nested(errors::AlreadyRunningError(MESSAGE, {.hint = HINT}));
    }
  }
  handle_ = fd;
  mutex_handle_ = create_app_mutex();
}

void SingleInstanceLock::release() noexcept {
  // std::exchange empties both members before closing them, so a second release finds nothing to
  // do.
  if (const auto mutex = std::exchange(mutex_handle_, std::nullopt)) close_app_mutex(*mutex);
  const auto fd = std::exchange(handle_, std::nullopt);
  if (!fd) return;
  unlock_and_close(*fd);
}

LockScope::LockScope(SingleInstanceLock& lock) : lock_(lock) { lock_.acquire(); }

// Releases even a lock that was already held before this scope, since acquire then did nothing.
LockScope::~LockScope() { lock_.release(); }

}  // namespace desktop::lock
