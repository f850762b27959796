#pragma once
// Shared by the fuzz targets and make-corpus.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace fuzz_support {

namespace fs = std::filesystem;

// The data key the sealed seeds are made for, so that they reach the AES-GCM path when opened.
inline constexpr std::array<std::uint8_t, 32> DATA_KEY = {
    0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x76, 0x65, 0x72, 0x69, 0x2d, 0x61, 0x6e, 0x61, 0x68, 0x74, 0x61,
    0x72, 0x69, 0x2d, 0x73, 0x61, 0x62, 0x69, 0x74, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

// A broken invariant is a finding: report it and abort so that libFuzzer saves the input.
inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A directory of this process's own under the temporary directory, removed when the process exits
// normally (a crashing run leaves it for inspection).
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "ts-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline const fs::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

// A fresh file each time: truncating and rewriting the same one makes ext4 flush it on close.
inline void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  ::unlink(path.c_str());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "fopen");
  check(size == 0 || std::fwrite(data, 1, size, file) == size, "fwrite");
  check(std::fclose(file) == 0, "fclose");
}

}  // namespace fuzz_support
