#pragma once
#include <filesystem>
#include <optional>

namespace desktop::lock {

// Watched by the installer's AppMutex check; it guards nothing itself.
inline constexpr const char* APP_MUTEX_NAME = "TirvanVezav";

// One running copy per data directory: an exclusive lock on the lock file, which the operating
// system drops when the process ends, however it ends. The file's content means nothing.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::filesystem::path path);
  ~SingleInstanceLock();  // releases
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The open lock file's descriptor while the lock is held.
  std::optional<int> handle() const noexcept { return handle_; }
  // The named mutex's handle while the lock is held on Windows; never present elsewhere.
  std::optional<void*> mutex_handle() const noexcept { return mutex_handle_; }

  // Takes the lock, or throws errors::AlreadyRunningError when another open lock file holds it;
  // does nothing when this object holds it already. A directory or file that cannot be created or
  // opened throws std::filesystem::filesystem_error instead.
  void acquire();
  // Gives the lock up; does nothing when it is not held.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  std::optional<int> handle_;
  std::optional<void*> mutex_handle_;
};

// Holds a lock for one scope: acquires on construction (throwing as acquire does), releases on
// leaving the scope however it is left.
class LockScope {
 public:
  explicit LockScope(SingleInstanceLock& lock);
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

  SingleInstanceLock& lock() const noexcept { return lock_; }

 private:
  SingleInstanceLock& lock_;
};

}  // namespace desktop::lock
