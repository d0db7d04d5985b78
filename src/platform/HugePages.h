#pragma once

#include <cstddef>

namespace qm {

// Asks the kernel to back a large buffer that is about to be filled whole (a store file read at once,
// the records decoded from it) with huge pages where it can: its first filling then takes a few page
// faults per 2 MiB instead of one per 4 KiB, which dominates a cold start on machines where a fault is
// dear (virtual machines). Only the whole 2 MiB blocks inside the buffer are advised; a buffer smaller
// than that, or a kernel without transparent huge pages, is left as it is. Memory use does not change:
// the blocks lie inside the buffer.
void adviseHugePages(const void* begin, std::size_t bytes);

} // namespace qm
