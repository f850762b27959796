#include "backend/src/keyring.hpp"

namespace backend::keyring {

void Keyring::open(const secret::Key& key) {
  secret::Key copy(key.bytes());
  std::lock_guard lock(mutex_);
  key_ = std::move(copy);
}

void Keyring::close() {
  std::lock_guard lock(mutex_);
  // The key object wipes its bytes as it goes.
  key_.reset();
}

bool Keyring::is_open() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

}  // namespace backend::keyring
