// Orders the two halves of the input and the whole: version_key never throws, a key equals itself
// and the key of the same text again, and the order is antisymmetric, consistent with == and
// transitive.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/version.hpp"
#include "fuzz_support.hpp"

using desktop::version::version_key;
using desktop::version::VersionKey;
using fuzz_support::check;

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
  return order < 0   ? std::strong_ordering::greater
         : order > 0 ? std::strong_ordering::less
                     : std::strong_ordering::equal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::text_of(data, size);
  const VersionKey keys[] = {version_key(text.substr(0, size / 2)), version_key(text.substr(size / 2)),
                             version_key(text)};
  check(keys[0] == version_key(std::string(text.substr(0, size / 2))), "same text, another key");
  for (const auto& a : keys) {
    check(a == a && (a <=> a) == 0, "a key differs from itself");
    for (const auto& b : keys) {
      const auto order = a <=> b;
      check((b <=> a) == reversed(order), "order not antisymmetric");
      check((order == 0) == (a == b), "== disagrees with <=>");
      for (const auto& c : keys) {
        if (order <= 0 && (b <=> c) <= 0) check((a <=> c) <= 0, "order not transitive");
      }
    }
  }
  return 0;
}
