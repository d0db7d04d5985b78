#include <gtest/gtest.h>

#include <QThreadPool>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/Heap.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kWindowImage = std::size_t(4) << 20;
constexpr long kImagePages = long(kWindowImage / kPage);

bool kernelPopulatesAhead() {
    void* probe = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool populates = ::madvise(probe, kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
    ::munmap(probe, kPage);
    return populates;
}

// What the code prepares is glibc's heap at the program's break; a sanitizer's allocator hands out blocks
// of its own elsewhere, and preparing the break does nothing for them.
bool blocksComeFromTheBreak() {
    static char programData; // the heap starts past the program's data
    void* block = std::malloc(64 << 10);
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const auto breakAt = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(block);
    return at > reinterpret_cast<std::uintptr_t>(&programData) && at < breakAt;
}

// The pages of [at, at + bytes) not yet in memory: the ones a copy into the block would fault on, whatever
// thread made the others and whatever page size the kernel made them in.
long freshPages(const void* at, std::size_t bytes) {
    static std::array<unsigned char, kWindowImage / kPage + 2> resident; // no block of the heap measured
    const auto from = reinterpret_cast<std::uintptr_t>(at) & ~(kPage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(at) + bytes + kPage - 1) & ~(kPage - 1);
    if (::mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) return -1;
    long fresh = 0;
    for (std::size_t page = 0; page < (to - from) / kPage; ++page)
        fresh += (resident[page] & 1) == 0;
    return fresh;
}

// A repaint's copy: a window-sized block made, each of its pages written, freed. Says how many of its pages
// were fresh.
long freshPagesOfACopy() {
    auto* block = static_cast<volatile char*>(std::malloc(kWindowImage));
    const long fresh = freshPages(const_cast<char*>(block), kWindowImage);
    for (std::size_t at = 0; at < kWindowImage; at += kPage)
        block[at] = 1;
    std::free(const_cast<char*>(block));
    return fresh;
}

// Where the heap's next blocks come from: the free places its earlier blocks left, else its top.
std::uintptr_t topOfTheHeap() {
    return reinterpret_cast<std::uintptr_t>(::sbrk(0)) - mallinfo2().keepcost;
}

// Leaves `room` bytes (within a page) free at the top of the heap and no free place below it that a block of
// the loop would take: blocks made from the top bring it down, one larger than it grows the heap by a step.
bool leaveRoomAtTheTop(std::size_t room, std::vector<void*>& pads) {
    // The free places are filled, the larger ones first (each block takes the smallest place that holds
    // it, and comes from the top only when none does).
    for (const std::size_t filler : {std::size_t(1) << 20, std::size_t(64) << 10, std::size_t(2000)}) {
        for (;;) {
            const std::uintptr_t top = topOfTheHeap();
            pads.push_back(std::malloc(filler));
            if (reinterpret_cast<std::uintptr_t>(pads.back()) >= top) break;
        }
    }
    for (int tries = 0; tries < 8; ++tries) {
        const std::size_t top = mallinfo2().keepcost;
        if (top >= room && top - room < kPage) return true;
        pads.push_back(std::malloc(top >= room + kPage ? top - room - kPage / 2 : top + kPage));
    }
    return false;
}

// While the heap grows (kept blocks, many and small: one and a half window images between repaints), a
// window-sized block made and freed at each repaint landed past what the heap had, on pages never touched:
// one fault per page. Each repaint now finds all but a few of its pages made: the heap made room for the
// block before it (else it grows inside the copy, onto pages not yet made) and what it grew by was made
// off this thread. Where the growth falls depends on the room the heap had at the start: each row leaves a
// different room, and runs long enough for the growth to fall at a repaint (it does every third repaint
// once it has).
TEST(Heap, EachRepaintFindsThePagesOfAWindowSizedBlockMadeWhileTheHeapGrows) {
    if (!kernelPopulatesAhead()) GTEST_SKIP() << "the kernel cannot populate pages ahead (before Linux 5.14)";
    if (!blocksComeFromTheBreak())
        GTEST_SKIP() << "blocks do not come from glibc's heap (a sanitizer's allocator): its growth is not prepared";
    constexpr int kRepaints = 10;
    constexpr std::size_t kKeptPerRepaint = kWindowImage * 3 / 2;
    // With either step missing, some repaint of every row finds 40 % or more of its pages fresh.
    constexpr long kWorstAllowed = kImagePages / 8;
    qm::growHeapAheadOfRepaints(kWindowImage);
    std::vector<void*> kept;
    kept.reserve(kRepaints * (kKeptPerRepaint / 2048 + 1));
    std::vector<void*> pads;
    pads.reserve(std::size_t(1) << 16);
    for (std::size_t quarters = 0; quarters < 16; ++quarters) {
        SCOPED_TRACE(testing::Message() << "room at the top of the heap: " << quarters << "/4 of a window image");
        ASSERT_TRUE(leaveRoomAtTheTop(quarters * kWindowImage / 4, pads));
        long worst = 0;
        int worstRepaint = 0;
        for (int repaint = 0; repaint < kRepaints; ++repaint) {
            for (std::size_t made = 0; made < kKeptPerRepaint; made += 2048) {
                kept.push_back(std::malloc(2000));
                static_cast<volatile char*>(kept.back())[0] = 1;
            }
            qm::prepareHeapForRepaint();
            QThreadPool::globalInstance()->waitForDone();
            const long fresh = freshPagesOfACopy();
            ASSERT_GE(fresh, 0) << "mincore failed";
            if (fresh > worst) {
                worst = fresh;
                worstRepaint = repaint;
            }
        }
        EXPECT_LT(worst, kWorstAllowed) << "fresh pages of " << kImagePages << " at repaint " << worstRepaint;
        for (void* block : kept)
            std::free(block);
        for (void* pad : pads)
            std::free(pad);
        kept.clear();
        pads.clear();
        // Freeing the row's blocks trimmed the heap. The program takes note of a trim when its event loop
        // next waits, before the heap grows again; so does the test.
        qm::prepareHeapForRepaint();
        QThreadPool::globalInstance()->waitForDone();
    }
}

} // namespace
