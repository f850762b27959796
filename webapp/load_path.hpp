#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

namespace webapp::load_path {

// Ordered directories where the hosted application's files are looked for. A directory already on
// the list (same text) is never added a second time.
class LoadPath {
 public:
  // Returns false when the directory was already there; the order then stays as it was.
  bool add_front(const std::filesystem::path& directory);
  bool add_back(const std::filesystem::path& directory);
  bool contains(const std::filesystem::path& directory) const;
  std::vector<std::filesystem::path> directories() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> directories_;
};

// The process's load path.
LoadPath& process();

}  // namespace webapp::load_path
