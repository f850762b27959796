// Reads any bytes as the hosted application's guvenlik.json: never an exception; a state it accepts is
// usable by the backups' rule, reads the same from the data directory, writes back to bytes that read
// as the same state, and its wraps refuse a wrong secret without an exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/src/security_state.hpp"
#include "desktop/backup_crypto.hpp"
#include "fuzz_support.hpp"

namespace bc = desktop::backup_crypto;
namespace state = backend::security_state;
using fuzz_support::check;

namespace {

// Argon2id at its cheapest: the wraps' own parameters may ask for a gigabyte.
constexpr backend::key_derivation::Params kCheapKdf{.time_cost = 1, .memory_kib = 8, .parallelism = 1};

bool same_wrap(const std::optional<state::Wrap>& a, const std::optional<state::Wrap>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->salt == b->salt && a->sealed == b->sealed);
}

bool same_state(const state::State& a, const state::State& b) {
  return a.kdf == b.kdf && same_wrap(a.password, b.password) && same_wrap(a.recovery_key, b.recovery_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bc::ByteView raw(data, size);
  const std::optional<state::State> parsed = state::parse(raw);

  const auto& dir = fuzz_support::scratch_dir();
  fuzz_support::write_file(dir / bc::SECURITY_STATE_FILE_NAME, data, size);
  const std::optional<state::State> read = state::read(dir);
  check(read.has_value() == parsed.has_value(), "read and parse disagree");
  if (!parsed) return 0;
  check(same_state(*read, *parsed), "read gives another state than parse");

  check(bc::parse_security_state(raw).has_value(), "accepted a state the backups find unusable");
  check(parsed->password || parsed->recovery_key, "accepted a state without a wrap");

  const std::string written = state::serialise(*parsed);
  const std::optional<state::State> again = state::parse(fuzz_support::bytes_of(written));
  check(again.has_value(), "the written state does not read back");
  check(same_state(*again, *parsed), "the written state reads back as another");
  check(state::serialise(*again) == written, "writing the state again changes it");

  // Every wrap accepted must go through the key derivation and the cipher; a wrong secret only fails.
  state::State cheap = *parsed;
  cheap.kdf = kCheapKdf;
  for (const state::Slot slot : {state::Slot::password, state::Slot::recovery_key}) {
    check(!state::unwrap(cheap, slot, "yanlış sır").has_value(), "a wrong secret opened a wrap");
  }
  return 0;
}
