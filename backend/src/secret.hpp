#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace backend::secret {

inline constexpr std::size_t KEY_BYTES = 32;

// 32 bytes of key material (the data key, a wrapping key), wiped when destroyed or moved from.
// Move-only, so that no copy is left behind by accident.
class Key {
 public:
  Key() = default;
  // Exactly KEY_BYTES bytes; throws std::invalid_argument for any other length.
  explicit Key(std::span<const std::uint8_t> bytes);
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // From the operating system's secure random source.
  static Key random();

  std::span<const std::uint8_t, KEY_BYTES> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, KEY_BYTES> bytes() noexcept { return bytes_; }
  // Compared in constant time.
  bool equals(const Key& other) const noexcept;

 private:
  std::array<std::uint8_t, KEY_BYTES> bytes_{};
};

// Fills `out` from the secure random source; throws std::runtime_error when it fails.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace backend::secret
