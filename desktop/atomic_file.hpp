#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace desktop::atomic_file {

inline constexpr const char* TEMPORARY_SUFFIX = ".tmp";

inline constexpr const char* REMOVE_FAILED_MESSAGE = "Artık geçici dosya silinemedi";
inline constexpr const char* CREATE_FAILED_MESSAGE = "Geçici dosya oluşturulamadı";
inline constexpr const char* WRITE_FAILED_MESSAGE = "Geçici dosyaya yazılamadı";
inline constexpr const char* SYNC_FAILED_MESSAGE = "Geçici dosya diske aktarılamadı";
inline constexpr const char* RENAME_FAILED_MESSAGE = "Geçici dosya hedefin yerine konamadı";
inline constexpr const char* DIRECTORY_SYNC_FAILED_MESSAGE = "Dizin diske aktarılamadı";

// The target's full name with ".tmp" appended: gunluk-2024-05-01.tsbak -> gunluk-2024-05-01.tsbak.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Puts `bytes` in place of `target` so that a reader, or the disk after a power cut, sees either the
// old complete file or the new complete one: the bytes go to the temporary sibling, which is flushed
// to disk, renamed over the target and followed by a flush of the directory. A leftover temporary
// file is removed first, and the temporary file is gone afterwards on every path. The parent
// directory must exist. Failures are std::filesystem::filesystem_error; before the rename they leave
// the target as it was. Only a failed flush of the directory comes after the rename: the target
// then already holds the new bytes, but the replacement is not known to be durable.
void replace(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void replace(const std::filesystem::path& target, std::string_view text);

// replace() for content that comes in pieces and need never be whole in memory: the constructor
// removes a leftover temporary file and creates a new one, write() appends to it, commit() flushes it
// and renames it over `target` as replace() does. Destroyed without a commit, or after a failed one
// before the rename, it removes the temporary file and leaves `target` as it was.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& target);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already written, at `offset` from the start.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // The bytes written so far.
  std::uint64_t size() const noexcept { return size_; }
  // Where the content is until the commit, for a reader that checks it first.
  const std::filesystem::path& temporary() const noexcept { return temporary_; }
  void commit();

 private:
  void close_file() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temporary_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  bool done_ = false;
};

// Removes a leftover temporary file of `target`, for callers that must clear it before they have
// the bytes to write (a failure to produce them then leaves no temporary file either).
void remove_leftover(const std::filesystem::path& target);

// Flushes a directory's entries to disk, so that a rename or removal in it survives a power cut. A
// file system that cannot flush a directory passes; Windows has no such call and passes too.
void sync_directory(const std::filesystem::path& directory);

// The calls through which the bytes reach the disk, in the order a replacement makes them.
enum class Operation { create, write, sync, rename, sync_directory };

// Asked before each of those calls with the file it concerns; an error it returns is taken as that
// call's failure. Tests put one in place to fail each call in turn; there is none otherwise.
using FaultHook = std::function<std::error_code(Operation, const std::filesystem::path&)>;

// Puts `hook` in place for its lifetime, process-wide; not for concurrent use.
class InjectedFaults {
 public:
  explicit InjectedFaults(FaultHook hook);
  ~InjectedFaults();
  InjectedFaults(const InjectedFaults&) = delete;
  InjectedFaults& operator=(const InjectedFaults&) = delete;

 private:
  FaultHook previous_;
};

}  // namespace desktop::atomic_file
