#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/src/key_derivation.hpp"
#include "support/test_support.hpp"
#include "webapp/migrations.hpp"

namespace backend_test {

namespace fs = std::filesystem;

// Argon2id at its cheapest: the tests are about what is wrapped, not how hard it is to guess.
inline constexpr backend::key_derivation::Params kFastKdf{.time_cost = 1, .memory_kib = 8, .parallelism = 1};

inline fs::path backend_dir() { return fs::path(TS_SOURCE_DIR) / "backend"; }

inline std::vector<webapp::migrations::Source> migration_sources() {
  return {{"okul", backend_dir() / "migrations" / "okul"}};
}

// Every file below `root` with its content: what a refused operation must leave as it was.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = test_support::read_file(entry.path());
    }
  }
  return files;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace backend_test
