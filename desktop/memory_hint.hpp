#pragma once
#include <cstddef>

namespace desktop::memory_hint {

// Asks the system to back a large buffer that is about to be filled with huge pages: on a virtual
// machine every first touch of a 4 KiB page is costly, and a backup image touches tens of thousands.
// Only a hint: nothing happens where the system does not offer it.
void prefer_huge_pages(void* buffer, std::size_t size);

}  // namespace desktop::memory_hint
