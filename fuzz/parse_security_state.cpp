// Parses any bytes as guvenlik.json: never an exception; a state it accepts is clean UTF-8 without a
// byte-order mark, and usable.
#include <cstddef>
#include <cstdint>

#include "desktop/backup_crypto.hpp"
#include "desktop/utf8.hpp"
#include "fuzz_support.hpp"

namespace bc = desktop::backup_crypto;
using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bc::ByteView raw(data, size);
  const auto state = bc::parse_security_state(raw);
  if (!state) return 0;
  check(desktop::utf8::is_valid(raw) && !desktop::utf8::starts_with_bom(raw),
        "accepted bytes that are not clean UTF-8");
  check(state->is_object() && bc::is_usable_security_state(*state), "accepted an unusable state");
  return 0;
}
