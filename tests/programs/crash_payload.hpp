#pragma once
// The plaintexts the crash writer seals: each names its generation and length and can be checked
// for completeness on its own.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace crash_payload {

inline constexpr const char* BACKUP_NAME = "gunluk-2026-12-16.tsbak";
// The application password the restore worker's sealed backups open with.
inline constexpr const char* RESTORE_PASSWORD = "Kırmızı elma 42";

inline std::vector<std::uint8_t> sealing_key() { return std::vector<std::uint8_t>(32, 0x33); }
inline std::vector<std::uint8_t> key_file_key(std::uint64_t generation) {
  return std::vector<std::uint8_t>(32, generation % 2 == 0 ? 0x11 : 0x22);
}
inline std::vector<std::uint8_t> header() {
  constexpr std::string_view text = R"({"surum": 1})";
  return {text.begin(), text.end()};
}

inline std::uint8_t byte(std::uint64_t generation, std::size_t index) {
  return static_cast<std::uint8_t>(generation * 31 + index * 7);
}

inline std::vector<std::uint8_t> make(std::uint64_t generation) {
  const std::size_t size = 262144 + static_cast<std::size_t>((generation * 7919) % 786432);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(generation >> (8 * i));
  for (std::size_t i = 8; i < size; ++i) bytes[i] = byte(generation, i);
  return bytes;
}

// The generation of a complete payload; absent when anything is missing or wrong.
inline std::optional<std::uint64_t> generation_of(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t generation = 0;
  for (std::size_t i = 0; i < 8; ++i) generation |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  if (bytes != make(generation)) return std::nullopt;
  return generation;
}

}  // namespace crash_payload
