#include "platform/HugePages.h"

#include <cstdint>
#include <sys/mman.h>

namespace qm {

void adviseHugePages(const void* begin, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (bytes < kHugePage || first >= end) return;
    // Advice only: a kernel that refuses it (no THP, "never") fills the buffer page by page as before.
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

} // namespace qm
