#include "base/file_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace base::file_reader {
namespace {

namespace fs = std::filesystem;

// Read in pieces of this size once the size known at the open has been read.
constexpr std::size_t CHUNK_BYTES = 65536;

[[noreturn]] void fail(const fs::path& path, const ReadOptions& options, std::error_code code) {
  throw fs::filesystem_error(options.failure_message, path, code);
}

[[noreturn]] void fail(const fs::path& path, const ReadOptions& options, std::errc code) {
  fail(path, options, std::make_error_code(code));
}

#ifdef _WIN32

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class File {
 public:
  // No FILE_FLAG_BACKUP_SEMANTICS: a directory then fails to open instead of being read.
  File(const fs::path& path, bool follow_links)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr)) {}
  ~File() {
    if (is_open()) ::CloseHandle(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens `path` and returns its size when it is a regular file on a disk; refuses pipes, consoles,
// devices and directories.
std::uintmax_t open_regular(File& file, const fs::path& path, const ReadOptions& options) {
  if (!file.is_open()) fail(path, options, last_error());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) fail(path, options, std::errc::not_supported);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) fail(path, options, last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail(path, options, std::errc::is_a_directory);
  if (!options.follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    fail(path, options, std::errc::too_many_symbolic_link_levels);
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) fail(path, options, last_error());
  return static_cast<std::uintmax_t>(size.QuadPart);
}

// Bytes read into `buffer`, 0 at the end of the file.
std::size_t read_some(File& file, std::uint8_t* buffer, std::size_t size, const fs::path& path,
                      const ReadOptions& options) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  DWORD done = 0;
  if (!::ReadFile(file.get(), buffer, chunk, &done, nullptr)) fail(path, options, last_error());
  return done;
}

#else

class File {
 public:
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  File(const fs::path& path, bool follow_links)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW))) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Judged on the open descriptor, so a link to /dev/zero or a name swapped after a check cannot slip
// through.
std::uintmax_t open_regular(File& file, const fs::path& path, const ReadOptions& options) {
  if (file.get() < 0) fail(path, options, errno_code());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(path, options, errno_code());
  if (S_ISDIR(status.st_mode)) fail(path, options, std::errc::is_a_directory);
  if (!S_ISREG(status.st_mode)) fail(path, options, std::errc::not_supported);
  // A regular file reads the same either way; blocking reads keep EAGAIN out of the loop.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(path, options, errno_code());
  return static_cast<std::uintmax_t>(status.st_size);
}

std::size_t read_some(File& file, std::uint8_t* buffer, std::size_t size, const fs::path& path,
                      const ReadOptions& options) {
  for (;;) {
    const ssize_t done = ::read(file.get(), buffer, size);
    if (done >= 0) return static_cast<std::size_t>(done);
    if (errno != EINTR) fail(path, options, errno_code());
  }
}

#endif

// The machine's memory; no file larger than this can be held, whatever the allocator would promise.
std::uintmax_t physical_memory_bytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return UINTMAX_MAX;
  return status.ullTotalPhys;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINTMAX_MAX;
  return static_cast<std::uintmax_t>(pages) * static_cast<std::uintmax_t>(page_size);
#endif
}

// Fills `out` from the start as far as the file goes; returns the bytes read.
std::size_t read_into(File& file, Bytes& out, const fs::path& path, const ReadOptions& options) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t done = read_some(file, out.data() + got, out.size() - got, path, options);
    if (done == 0) break;
    got += done;
  }
  return got;
}

}  // namespace

Bytes read_file(const fs::path& path, const ReadOptions& options) {
  File file(path, options.follow_links);
  const std::uintmax_t size = open_regular(file, path, options);
  if (options.max_bytes && size > *options.max_bytes) fail(path, options, std::errc::file_too_large);
  // Sized once from the open, so a large backup is not held twice while it is read. A file too large
  // for memory (a sparse one, say) is a file that cannot be read, not a failure of another kind.
  if (size > physical_memory_bytes()) fail(path, options, std::errc::not_enough_memory);
  Bytes out;
  try {
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    fail(path, options, std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    fail(path, options, std::errc::file_too_large);
  }
  out.resize(read_into(file, out, path, options));
  // The file may have grown since: read on to its end, still within the bound.
  std::uint8_t chunk[CHUNK_BYTES];
  for (;;) {
    const std::size_t done = read_some(file, chunk, sizeof chunk, path, options);
    if (done == 0) break;
    if (options.max_bytes && out.size() + done > *options.max_bytes) {
      fail(path, options, std::errc::file_too_large);
    }
    out.insert(out.end(), chunk, chunk + done);
  }
  return out;
}

Bytes read_head(const fs::path& path, std::size_t count, const ReadOptions& options) {
  File file(path, options.follow_links);
  const std::uintmax_t size = open_regular(file, path, options);
  Bytes out(static_cast<std::size_t>(std::min<std::uintmax_t>(size, count)));
  out.resize(read_into(file, out, path, options));
  return out;
}

void read_pieces(const fs::path& path, std::size_t piece_bytes,
                 const std::function<void(std::span<const std::uint8_t>)>& sink, const ReadOptions& options) {
  File file(path, options.follow_links);
  const std::uintmax_t size = open_regular(file, path, options);
  if (options.max_bytes && size > *options.max_bytes) fail(path, options, std::errc::file_too_large);
  Bytes piece(std::max<std::size_t>(piece_bytes, 1));
  std::uintmax_t total = 0;
  for (;;) {
    const std::size_t done = read_some(file, piece.data(), piece.size(), path, options);
    if (done == 0) break;
    total += done;
    if (options.max_bytes && total > *options.max_bytes) fail(path, options, std::errc::file_too_large);
    sink(std::span<const std::uint8_t>(piece.data(), done));
  }
}

}  // namespace base::file_reader
