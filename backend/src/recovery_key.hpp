#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace backend::recovery_key {

// 32 symbols, 5 bits each: the digits 2 to 9 and the capital letters without I and O, so that 0/O and
// 1/I can never be mixed up when the key is read aloud or typed from paper.
inline constexpr std::string_view ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// 28 symbols carry 140 random bits, shown as 7 groups of 4.
inline constexpr std::size_t SYMBOLS = 28;
inline constexpr std::size_t GROUP_SYMBOLS = 4;
inline constexpr char GROUP_SEPARATOR = '-';

// A new key in its shown form, "ABCD-EF23-...".
std::string generate();

// The canonical form of a typed key: its symbols in capitals, without separators. Case does not
// matter, and blanks and dashes anywhere are ignored; absent for anything else (a symbol outside the
// alphabet, too few or too many symbols).
std::optional<std::string> parse(std::string_view typed);

// The shown form of a canonical key: groups of four joined by dashes.
std::string format(std::string_view canonical);

namespace detail {

// The canonical key whose symbols are the low five bits of each byte, in order.
std::string from_random(std::span<const std::uint8_t, SYMBOLS> random);

}  // namespace detail

}  // namespace backend::recovery_key
