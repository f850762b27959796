#include "desktop/memory_hint.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace desktop::memory_hint {
namespace {
constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(void* buffer, std::size_t size) {
#ifdef __linux__
  // Only the whole huge pages inside the buffer; madvise wants an aligned start.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE_BYTES - 1);
  if (buffer == nullptr || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)size;
#endif
}

}  // namespace desktop::memory_hint
