/*
 * Writes a file by filling a temporary sibling named after the target, flushing it, closing it and
 * renaming it over the target, so the target holds either its old content or the whole new one.
 * Writer removes a leftover temporary, creates it exclusively, takes appends and positioned writes
 * while keeping the highest end written, and on commit flushes, closes and renames, then on POSIX
 * also flushes the parent directory. A Writer destroyed before a completed rename removes its
 * temporary. Each system step first asks a process-wide fault hook, which InjectedFaults installs
 * and later restores, so tests can make any step fail with a chosen error.
 */
#include "desktop/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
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

// One hook for the whole process, empty until an InjectedFaults sets it.
FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

// The injected failure of the call about to be made, if any.
std::error_code injected(Operation operation, const fs::path& path) {
  // An empty error code means the real call goes ahead.
  const FaultHook& hook = fault_hook();
  return hook ? hook(operation, path) : std::error_code();
}

// An absent temporary is not an error; any other failure to remove it throws.
void remove_temporary(const fs::path& temporary) {
  std::error_code code;
  fs::remove(temporary, code);
  if (code && code != std::errc::no_such_file_or_directory) fail(REMOVE_FAILED_MESSAGE, temporary, code);
}

#ifdef _WIN32

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Shared for reading and writing: SQLite may open the temporary file to fill or check it meanwhile.
void* create_temporary(const fs::path& temporary) {
  if (const auto code = injected(Operation::create, temporary)) fail(CREATE_FAILED_MESSAGE, temporary, code);
  // CREATE_NEW fails when the name exists, as O_EXCL does on POSIX.
  const HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail(CREATE_FAILED_MESSAGE, temporary, last_error());
  return handle;
}

// At `offset` when one is given, else at the current end.
void write_all(void* handle, std::optional<std::uint64_t> offset, std::span<const std::uint8_t> bytes,
               const fs::path& temporary) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // WriteFile takes a DWORD length, so writes go in pieces of at most 1 GiB; 3 GiB takes three
    // calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    if (const auto code = injected(Operation::write, temporary)) fail(WRITE_FAILED_MESSAGE, temporary, code);
    OVERLAPPED at{};
    // The offset is split into low and high 32-bit halves; the handle was opened without
    // overlapped I/O, so WriteFile still returns only when done.
    if (offset) {
      const std::uint64_t position = *offset + written;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
    }
    if (!::WriteFile(static_cast<HANDLE>(handle), bytes.data() + written, chunk, &done, offset ? &at : nullptr)) {
      fail(WRITE_FAILED_MESSAGE, temporary, last_error());
    }
    written += done;
  }
}

void flush(void* handle, const fs::path& temporary) {
  if (const auto code = injected(Operation::sync, temporary)) fail(SYNC_FAILED_MESSAGE, temporary, code);
  if (!::FlushFileBuffers(static_cast<HANDLE>(handle))) fail(SYNC_FAILED_MESSAGE, temporary, last_error());
}

// Reports success only; each caller decides whether a failed close matters.
bool close_handle(void* handle) { return ::CloseHandle(static_cast<HANDLE>(handle)) != 0; }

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

// Must be called straight after the failing call, before anything else can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// O_EXCL: the leftover is gone, so an existing name here (a planted link, a racing writer) is
// refused rather than followed.
int create_temporary(const fs::path& temporary) {
  if (const auto code = injected(Operation::create, temporary)) fail(CREATE_FAILED_MESSAGE, temporary, code);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail(CREATE_FAILED_MESSAGE, temporary, errno_code());
  return fd;
}

// At `offset` when one is given, else at the current end.
void write_all(int fd, std::optional<std::uint64_t> offset, std::span<const std::uint8_t> bytes,
               const fs::path& temporary) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (const auto code = injected(Operation::write, temporary)) fail(WRITE_FAILED_MESSAGE, temporary, code);
    // pwrite leaves the file position unchanged, so positioned writes do not move where the next
    // plain write lands.
    const ssize_t done =
        offset ? ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(*offset + written))
               : ::write(fd, bytes.data() + written, bytes.size() - written);
    if (done < 0) {
      if (errno == EINTR) continue;
      fail(WRITE_FAILED_MESSAGE, temporary, errno_code());
    }
    written += static_cast<std::size_t>(done);
  }
}

void flush(int fd, const fs::path& temporary) {
  if (const auto code = injected(Operation::sync, temporary)) fail(SYNC_FAILED_MESSAGE, temporary, code);
  if (::fsync(fd) != 0) fail(SYNC_FAILED_MESSAGE, temporary, errno_code());
}

bool close_handle(int fd) { return ::close(fd) == 0; }

void rename_durably(const fs::path& temporary, const fs::path& target) {
  if (const auto code = injected(Operation::rename, target)) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, code);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error(RENAME_FAILED_MESSAGE, temporary, target, errno_code());
  }
}

#endif

}  // namespace

fs::path temporary_path(const fs::path& target) {
  fs::path temporary = target;
  temporary += TEMPORARY_SUFFIX;
  return temporary;
}

// If write or commit throws, Writer's destructor removes the temporary and the target keeps its
// old content.
void replace(const fs::path& target, std::span<const std::uint8_t> bytes) {
  Writer file(target);
  file.write(bytes);
  file.commit();
}

// The leftover is removed first so that O_EXCL refuses only a name that appears after this point.
Writer::Writer(const fs::path& target) : target_(target), temporary_(temporary_path(target)) {
  remove_temporary(temporary_);
#ifdef _WIN32
  handle_ = create_temporary(temporary_);
#else
  fd_ = create_temporary(temporary_);
#endif
}

// Once done_ is set the temporary has become the target and must not be removed; removal errors
// are ignored, since a destructor must not throw.
Writer::~Writer() {
  close_file();
  if (done_) return;
  std::error_code ignored;
  fs::remove(temporary_, ignored);
}

// Resets the handle after closing, so a second call, as from the destructor after commit, does
// nothing.
void Writer::close_file() noexcept {
#ifdef _WIN32
  if (handle_ != nullptr) close_handle(handle_);
  handle_ = nullptr;
#else
  if (fd_ >= 0) close_handle(fd_);
  fd_ = -1;
#endif
}

void Writer::write(std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
  write_all(handle_, std::nullopt, bytes, temporary_);
#else
  write_all(fd_, std::nullopt, bytes, temporary_);
#endif
  size_ += bytes.size();
}

void Writer::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
  write_all(handle_, offset, bytes, temporary_);
#else
  write_all(fd_, offset, bytes, temporary_);
#endif
  // size_ is the highest end written, e.g. 100 stays 100 after 10 bytes at offset 50 and becomes
  // 128 after 8 bytes at offset 120.
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
}

// The data is flushed before the rename so the name never points at unflushed content; a failed
// close throws with done_ still false, so the destructor removes the temporary. done_ is set
// before the directory flush, so if that throws the renamed file is left in place.
void Writer::commit() {
#ifdef _WIN32
  flush(handle_, temporary_);
  const bool closed = close_handle(handle_);
  handle_ = nullptr;
  if (!closed) fail(WRITE_FAILED_MESSAGE, temporary_, last_error());
#else
  flush(fd_, temporary_);
  const bool closed = close_handle(fd_);
  fd_ = -1;
  if (!closed) fail(WRITE_FAILED_MESSAGE, temporary_, errno_code());
#endif
  rename_durably(temporary_, target_);
  done_ = true;
#ifndef _WIN32
  const fs::path parent = target_.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  sync_directory(parent.empty() ? fs::path(".") : parent);
#endif
}

void remove_leftover(const fs::path& target) { remove_temporary(temporary_path(target)); }

// Keeps the previous hook and restores it on destruction, so nested InjectedFaults unwind in
// reverse order.
InjectedFaults::InjectedFaults(FaultHook hook) : previous_(std::exchange(fault_hook(), std::move(hook))) {}

InjectedFaults::~InjectedFaults() { fault_hook() = std::move(previous_); }

#ifdef _WIN32

void sync_directory(const fs::path&) {}

#else

void sync_directory(const fs::path& directory) {
  if (const auto code = injected(Operation::sync_directory, directory)) {
    fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, code);
  }
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, errno_code());
  // Some file systems cannot flush a directory at all; there is nothing more to be had from them.
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL || errno == ENOTSUP;
  // errno is captured before close, which may overwrite it.
  const std::error_code code = errno_code();
  ::close(dir);
  if (!synced) fail(DIRECTORY_SYNC_FAILED_MESSAGE, directory, code);
}

#endif

// Views the characters as bytes without copying them.
void replace(const fs::path& target, std::string_view text) {
  replace(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace desktop::atomic_file
