/*
 * Keeps an ordered list of directories behind a mutex, with one process-wide instance returned by
 * process(). Every member holds the lock for its whole body, and the add functions check for
 * duplicates and change the list under that same lock. directories() hands out a copy, so callers
 * iterate without the lock.
 */
#include "webapp/load_path.hpp"

#include <algorithm>

namespace webapp::load_path {
namespace {

// Exact text, so "/a/b" and "/a/b/" are two entries as the caller wrote them.
bool holds(const std::vector<std::filesystem::path>& list, const std::filesystem::path& directory) {
  // Compares the native strings, so two spellings of the same directory count as different
  // entries.
  return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.native() == directory.native(); });
}

}  // namespace

bool LoadPath::add_front(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  if (holds(directories_, directory)) return false;
  // The new directory becomes the first entry and every existing entry moves back one place.
  directories_.insert(directories_.begin(), directory);
  return true;
}

bool LoadPath::add_back(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  if (holds(directories_, directory)) return false;
  directories_.push_back(directory);
  return true;
}

bool LoadPath::contains(const std::filesystem::path& directory) const {
  std::lock_guard lock(mutex_);
  return holds(directories_, directory);
}

std::vector<std::filesystem::path> LoadPath::directories() const {
  std::lock_guard lock(mutex_);
  // A copy, so later changes do not affect what the caller holds.
  return directories_;
}

void LoadPath::clear() {
  std::lock_guard lock(mutex_);
  directories_.clear();
}

LoadPath& process() {
  // The function-local static is built on the first call; C++ makes that initialisation
  // thread-safe.
  static LoadPath path;
  return path;
}

}  // namespace webapp::load_path
