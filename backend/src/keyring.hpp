#pragma once
#include <mutex>
#include <optional>

#include "backend/src/secret.hpp"

namespace backend::keyring {

// The data key while the lock is open, shared by the request threads. Closed when made: the lock is
// closed at every start.
class Keyring {
 public:
  // Keeps a copy of `key`; an earlier key is wiped.
  void open(const secret::Key& key);
  // Wipes the key.
  void close();
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  std::optional<secret::Key> key_;
};

}  // namespace backend::keyring
