#include "platform/Heap.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qm {

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
namespace {

// The end of the heap advised so far, and the window image it keeps room for (main thread only).
std::uintptr_t advisedTo = 0;
std::size_t imageBytes = 0;

class BeforeRepaints : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) prepareHeapForRepaint();
        return QObject::eventFilter(watched, event);
    }
};

// Advises and makes what the heap grew by since the last call.
void adviseHeapGrowth() {
    // The heap's end; its growth since the last call is mapped but mostly untouched (the growth step
    // runs ahead of use).
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    if (end == std::uintptr_t(-1)) return;
    if (advisedTo == 0 || end < advisedTo) {
        // The first call, or a heap trimmed below what was advised: from the heap's end on.
        advisedTo = end;
        return;
    }
    if (end == advisedTo) return;
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t from = advisedTo & ~(kPage - 1);
    // Advice only: a kernel without huge pages on advice faults page by page as before.
    (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
    advisedTo = end;
    // Its pages are made on a worker, ahead of the block that will need them. Populating changes no
    // byte (a page already there stays as it is), so it may run beside the heap's own use of them.
    QThreadPool::globalInstance()->start([from, end] {
        constexpr int kPopulateWrite = 23; // MADV_POPULATE_WRITE, Linux 5.14; older kernels refuse it
        (void)::madvise(reinterpret_cast<void*>(from), end - from, kPopulateWrite);
    });
}

} // namespace

void prepareHeapForRepaint() {
    // A block of a window image made and freed at once touches nothing, but where the heap had no room
    // left for it, it grows the heap now rather than inside the repaint's copy (the block goes back to
    // the top of the heap, or to a free place of that size that the copy will take then).
    if (imageBytes > 0) {
        void* volatile room = std::malloc(imageBytes);
        std::free(room);
    }
    adviseHeapGrowth();
}

void growHeapAheadOfRepaints(std::size_t windowImageBytes) {
    // glibc's limit for its mmap threshold on 64-bit (HEAP_MAX_SIZE / 2): blocks up to it, a window's
    // image among them, come from the heap. A larger value is refused.
    constexpr std::size_t kLargestHeapBlock = std::size_t(32) << 20;
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    static bool growing = false;
    if (std::exchange(growing, true)) return;
    const std::size_t image = std::max(windowImageBytes, std::size_t(4) << 20);
    imageBytes = std::min(image, kLargestHeapBlock);
    const std::size_t step = (std::min(image * 4, kLargestHeapBlock * 2) + kHugePage - 1) & ~(kHugePage - 1);
    // Setting any of these turns glibc's own adjustment of the others off: each is set.
    mallopt(M_MMAP_THRESHOLD, int(kLargestHeapBlock));
    mallopt(M_TOP_PAD, int(step));
    mallopt(M_TRIM_THRESHOLD, int(step * 2));
    // The heap is advised only where it grew from here on: what it holds is left as it is.
    adviseHeapGrowth();
    auto* app = QCoreApplication::instance();
    if (!app) return;
    app->installEventFilter(new BeforeRepaints(app));
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, app, &adviseHeapGrowth);
}
#else
void prepareHeapForRepaint() {}
void growHeapAheadOfRepaints(std::size_t) {}
#endif

} // namespace qm
