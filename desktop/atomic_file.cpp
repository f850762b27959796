#include "desktop/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace desktop::atomic_file {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* message, const fs::path& path, std::error_code code) {
  throw fs::filesystem_error(message, path, code);
}

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

// The injected failure of the call about to be made, if any.
std::error_code injected(Operation operation, const fs::path& path) {
  const FaultHook& hook = fault_hook();
  return hook ? hook(operation, path) : std::error_code();
}

void remove_temporary(const fs::path& temporary) {
  std::error_code code;
  fs::remove(temporary, code);
  if (code && code != std::errc::no_such_file_or_directory) fail(REMOVE_FAILED_MESSAGE, temporary, code);
}

#ifdef _WIN32

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class File {
 public:
  explicit File(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr)) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool close() {
    if (!is_open()) return true;
    const bool closed = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

void write_durably(const fs::path& temporary, std::span<const std::uint8_t> bytes) {
  if (const auto code = injected(Operation::create, temporary)) fail(CREATE_FAILED_MESSAGE, temporary, code);
  File file(temporary);
  if (!file.is_open()) fail(CREATE_FAILED_MESSAGE, temporary, last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    if (const auto code = injected(Operation::write, temporary)) fail(WRITE_FAILED_MESSAGE, temporary, code);
    if (!::WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr)) {
      fail(WRITE_FAILED_MESSAGE, temporary, last_error());
    }
    written += done;
  }
  if (const auto code = injected(Operation::sync, temporary)) fail(SYNC_FAILED_MESSAGE, temporary, code);
  if (!::FlushFileBuffers(file.get())) fail(SYNC_FAILED_MESSAGE, temporary, last_error());
  if (!file.close()) fail(WRITE_FAILED_MESSAGE, temporary, last_error());
}

// MOVEFILE_WRITE_THROUGH returns only once the rename is on disk; Windows has no directory flush.
void rename_durably(const fs::path& temporary, const fs::path& target) {
  if (const auto code = injected(Operation::rename, target)) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, code);
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, last_error());
  }
}

#else

std::error_code errno_code() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() {
    if (fd_ < 0) return true;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_;
};

void write_durably(const fs::path& temporary, std::span<const std::uint8_t> bytes) {
  // O_EXCL: the leftover is gone, so an existing name here (a planted link, a racing writer) is
  // refused rather than followed.
  if (const auto code = injected(Operation::create, temporary)) fail(CREATE_FAILED_MESSAGE, temporary, code);
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) fail(CREATE_FAILED_MESSAGE, temporary, errno_code());
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (const auto code = injected(Operation::write, temporary)) fail(WRITE_FAILED_MESSAGE, temporary, code);
    const ssize_t done = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (done < 0) {
      if (errno == EINTR) continue;
      fail(WRITE_FAILED_MESSAGE, temporary, errno_code());
    }
    written += static_cast<std::size_t>(done);
  }
  if (const auto code = injected(Operation::sync, temporary)) fail(SYNC_FAILED_MESSAGE, temporary, code);
  if (::fsync(file.get()) != 0) fail(SYNC_FAILED_MESSAGE, temporary, errno_code());
  if (!file.close()) fail(WRITE_FAILED_MESSAGE, temporary, errno_code());
}

void rename_durably(const fs::path& temporary, const fs::path& target) {
  if (const auto code = injected(Operation::rename, target)) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, code);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, errno_code());
  }
  const fs::path parent = target.parent_path();
  sync_directory(parent.empty() ? fs::path(".") : parent);
}

#endif

// Removes the temporary file on every way out of `replace`.
class TemporaryGuard {
 public:
  explicit TemporaryGuard(const fs::path& path) : path_(path) {}
  ~TemporaryGuard() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

 private:
  const fs::path& path_;
};

}  // namespace

fs::path temporary_path(const fs::path& target) {
  fs::path temporary = target;
  temporary += TEMPORARY_SUFFIX;
  return temporary;
}

void replace(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path temporary = temporary_path(target);
  remove_temporary(temporary);
  const TemporaryGuard guard(temporary);
  write_durably(temporary, bytes);
  rename_durably(temporary, target);
}

void remove_leftover(const fs::path& target) { remove_temporary(temporary_path(target)); }

InjectedFaults::InjectedFaults(FaultHook hook) : previous_(std::exchange(fault_hook(), std::move(hook))) {}

InjectedFaults::~InjectedFaults() { fault_hook() = std::move(previous_); }

#ifdef _WIN32

void sync_directory(const fs::path&) {}

#else

void sync_directory(const fs::path& directory) {
  if (const auto code = injected(Operation::sync_directory, directory)) {
    fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, code);
  }
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, errno_code());
  // Some file systems cannot flush a directory at all; there is nothing more to be had from them.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, errno_code());
  }
}

#endif

void replace(const fs::path& target, std::string_view text) {
  replace(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace desktop::atomic_file
