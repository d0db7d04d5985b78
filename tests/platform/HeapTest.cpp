#include <gtest/gtest.h>

#include <QThreadPool>

#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "platform/Heap.h"

namespace {

constexpr std::size_t kPage = 4096;

long faultsSoFar() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Makes a block, writes each of its pages (as a copy into it does), frees it, and says how many of its
// pages were fresh (faulted when written).
long freshPagesOfABlock(std::size_t bytes) {
    auto* block = static_cast<volatile char*>(std::malloc(bytes));
    const long before = faultsSoFar();
    for (std::size_t at = 0; at < bytes; at += kPage)
        block[at] = 1;
    const long fresh = faultsSoFar() - before;
    std::free(const_cast<char*>(block));
    return fresh;
}

bool kernelPopulatesAhead() {
    void* probe = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool populates = ::madvise(probe, kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
    ::munmap(probe, kPage);
    return populates;
}

// While the heap grows (kept blocks, many and small: one and a half window images between repaints), a
// window-sized block made and freed at each repaint landed past what the heap had before, on pages never
// touched: one fault per page. The heap now grows ahead and its growth is made off the main thread
// before the next repaint.
TEST(Heap, AWindowSizedBlockFindsItsPagesMadeWhileTheHeapGrows) {
    if (!kernelPopulatesAhead()) GTEST_SKIP() << "the kernel cannot populate pages ahead (before Linux 5.14)";
    constexpr std::size_t kWindowImage = std::size_t(4) << 20;
    qm::growHeapAheadOfRepaints(kWindowImage);
    std::vector<void*> kept;
    long fresh = 0;
    for (int repaint = 0; repaint < 4; ++repaint) {
        for (std::size_t made = 0; made < kWindowImage * 3 / 2; made += 2048) {
            kept.push_back(std::malloc(2000));
            static_cast<volatile char*>(kept.back())[0] = 1;
        }
        qm::prepareHeapForRepaint();
        QThreadPool::globalInstance()->waitForDone();
        fresh += freshPagesOfABlock(kWindowImage);
    }
    for (void* block : kept)
        std::free(block);
    // A quarter of the pages at most (every one of them was fresh before).
    EXPECT_LT(fresh, long(kWindowImage / kPage)) << "of " << 4 * kWindowImage / kPage << " pages";
}

} // namespace
