/*
 * Gives tests a throwaway directory and whole-file helpers: TempDir keeps trying random names
 * until it creates a new directory, and deletes the whole tree when destroyed; write_file creates
 * any missing parent folders before writing.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace webapp_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device device;
    for (;;) {
      path_ = fs::temp_directory_path() / ("webapp-test-" + std::to_string(device()));
      // create_directory returns false when the name already exists, so the loop keeps drawing
      // numbers until it makes a fresh directory.
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // With copying deleted, only one object can delete the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

// Creates the parent directories as needed.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened gives an empty string, not an error.
  text << in.rdbuf();
  return text.str();
}

}  // namespace webapp_test
