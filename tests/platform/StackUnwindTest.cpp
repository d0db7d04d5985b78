#include <gtest/gtest.h>

#include <QByteArray>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <functional>
#include <vector>

#include <execinfo.h>
#include <pthread.h>
#include <ucontext.h>

#include "platform/StackUnwind.h"

namespace qm::test {

namespace {

struct Walked {
    std::vector<quintptr> ours, runtime;
    std::vector<std::vector<quintptr>> shortened; // the same walk over the first 256, 512, 1024 … bytes alone
};

// The frames of this very point, walked from a copy of the stack, and the C++ runtime's own walk of the
// live stack made from beside it.
[[gnu::noinline]] void walkHere(Walked& walked) {
    ucontext_t context;
    getcontext(&context);
    pthread_attr_t attributes;
    void* from = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &from, &size);
    pthread_attr_destroy(&attributes);
    const StackUnwind::Registers registers = StackUnwind::fromContext(context);
    const quintptr sp = registers.value[size_t(StackUnwind::kStackPointer)];
    QByteArray stack(1 << 20, '\0');
    const size_t got = StackUnwind::copyStack(sp, quintptr(from) + size, reinterpret_cast<unsigned char*>(stack.data()),
                                              size_t(stack.size()));
    const auto walk = [&](std::vector<quintptr>& into, size_t bytes) {
        into.resize(64);
        into.resize(size_t(StackUnwind::frames(
            registers, {sp, reinterpret_cast<const unsigned char*>(stack.constData()), bytes}, into.data(), 64)));
    };
    walk(walked.ours, got);
    for (size_t bytes = 256; bytes < got; bytes *= 2)
        walk(walked.shortened.emplace_back(), bytes);
    void* runtime[64];
    const int depth = backtrace(runtime, 64);
    for (int i = 0; i < depth; ++i)
        walked.runtime.push_back(quintptr(runtime[i]));
}

// Through code built without frame pointers that calls back into ours: the C library's sort, and the
// toolkit's call of a functor.
Walked* sorting = nullptr;
int compareWalking(const void* a, const void* b) {
    if (sorting) walkHere(*std::exchange(sorting, nullptr));
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

[[gnu::noinline]] Walked walkThroughLibraries() {
    Walked walked;
    QObject receiver;
    QMetaObject::invokeMethod(
        &receiver,
        [&] {
            int values[] = {3, 1, 2};
            sorting = &walked;
            std::qsort(values, 3, sizeof(int), compareWalking);
        },
        Qt::DirectConnection);
    return walked;
}

} // namespace

// Every caller the runtime finds on the live stack, in order, the walk of the copy finds too: frames of
// code without frame pointers included (the C library's, the toolkit's).
TEST(StackUnwind, FindsTheFramesTheRuntimeFindsOnTheSameStack) {
    const Walked walked = walkThroughLibraries();
    // The first frame of each is its own call site in walkHere (the runtime's walk may begin inside a
    // sanitizer's wrapper of it); the callers from there on are the same.
    ASSERT_GE(walked.ours.size(), 8u);
    const auto from = std::find(walked.runtime.begin(), walked.runtime.end(), walked.ours[1]);
    ASSERT_LE(from - walked.runtime.begin(), 2) << "walkHere's caller not among the runtime's first frames";
    const std::vector<quintptr> runtime(from, walked.runtime.end());
    ASSERT_GE(walked.ours.size(), runtime.size());
    for (size_t i = 0; i + 1 < runtime.size(); ++i)
        EXPECT_EQ(walked.ours[i + 1], runtime[i]) << "frame " << i + 1;
}

// A copy that ends before the stack's top ends the walk where its frames leave it, never past it.
TEST(StackUnwind, AShortCopyEndsTheWalkWithinIt) {
    const Walked walked = walkThroughLibraries();
    ASSERT_FALSE(walked.shortened.empty());
    EXPECT_LT(walked.shortened.front().size(), walked.ours.size());
    size_t before = 0;
    for (const std::vector<quintptr>& shortened : walked.shortened) {
        ASSERT_GE(shortened.size(), std::max<size_t>(before, 1));
        ASSERT_LE(shortened.size(), walked.ours.size());
        for (size_t i = 0; i < shortened.size(); ++i)
            EXPECT_EQ(shortened[i], walked.ours[i]) << "frame " << i << " of " << shortened.size();
        before = shortened.size();
    }
}

// Registers that lead nowhere (no table covers the instruction, a stack pointer off the copy) give the
// instruction alone.
TEST(StackUnwind, AnInstructionNoTableCoversIsAFrameAlone) {
    StackUnwind::Registers registers;
    registers.pc = 0x10;
    registers.value.fill(0x1000);
    registers.known.fill(true);
    quintptr frames[8] = {};
    const unsigned char bytes[64] = {};
    EXPECT_EQ(StackUnwind::frames(registers, {0x1000, bytes, sizeof bytes}, frames, 8), 1);
    EXPECT_EQ(frames[0], 0x10u);
    registers.pc = 0;
    EXPECT_EQ(StackUnwind::frames(registers, {0x1000, bytes, sizeof bytes}, frames, 8), 0);
}

} // namespace qm::test
