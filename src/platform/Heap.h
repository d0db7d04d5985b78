#pragma once

#include <cstddef>

namespace qm {

// The heap of a window's main thread grown ahead of its use, onto pages made before they are needed.
//
// A window that holds a GL view copies its whole image at each repaint that changes any other widget (Qt's
// compositor takes its own copy of the backing store before it uploads the changed part): a block the size of
// the window, made and freed each time. While the program's heap grows (a library loaded, the wall swept),
// other blocks take the place the last copy freed and the next one lands past what the heap had, on pages
// never touched: a fault per 4 KiB page, over a thousand for a window, and in a virtual machine a first touch
// costs some 50 µs, so such a repaint took the main thread 100 ms. Here the heap grows by four window images
// at a time (at most 64 MiB); before each repaint of a window a block of one image is made and freed, so that
// a heap with no room left grows then rather than inside the copy; and before each repaint and whenever the
// main thread's event loop waits, what the heap grew by is advised to take transparent huge pages and made on
// a worker thread (MADV_POPULATE_WRITE, which writes no byte); the copy then finds its pages there. What that
// keeps resident unused: up to two growth steps (one ahead of use, one freed at the top before it is
// trimmed). Kernels before 5.14 only take the advice.
//
// `windowImageBytes`: the largest window image (the largest screen's pixels, 4 bytes each). Once, on the main
// thread, after the application is made (a later call changes nothing). A libc other than glibc is left as it
// is.
void growHeapAheadOfRepaints(std::size_t windowImageBytes);

// What is done before each repaint of a window (see above): room for a window image at the top of the
// heap, and what the heap grew by advised and made. Main thread.
void prepareHeapForRepaint();

} // namespace qm
