#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <optional>

#include <ucontext.h>

// A thread's stack read after the fact: the registers of one instant and a copy of the stack above them,
// taken where nothing may be called (a signal handler), walked later, anywhere, by the unwind tables the
// compiler writes for every function (the same the C++ runtime unwinds exceptions by), so that frames of
// code built without frame pointers are found as exactly as those of code built with them.
namespace qm::StackUnwind {

#if defined(__x86_64__)
// rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 … r15, in the unwind tables' numbering; the return address
// is column 16.
inline constexpr int kRegisters = 17;
inline constexpr int kStackPointer = 7;
#elif defined(__aarch64__)
// x0 … x30, sp; the return address is x30.
inline constexpr int kRegisters = 32;
inline constexpr int kStackPointer = 31;
#else
inline constexpr int kRegisters = 1;
inline constexpr int kStackPointer = -1;
#endif

struct Registers {
    quintptr pc = 0;
    std::array<quintptr, kRegisters> value{};
    std::array<bool, kRegisters> known{};
};

// The interrupted registers of a signal's context. Reads the context alone: safe in a signal handler.
Registers fromContext(const ucontext_t& context);

// A copy of the stack from `from` on: `size` bytes at `bytes`.
struct Copy {
    quintptr from = 0;
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    std::optional<quintptr> word(quintptr at) const;
};

// Copies the stack from `sp` up to `to` (its top), at most `room` bytes, into `into`; the bytes copied.
// Reads memory and nothing else: safe in a signal handler, for a live stack's [sp, to).
size_t copyStack(quintptr sp, quintptr to, unsigned char* into, size_t room);

// The frames of `registers` over `stack`: the instruction it was at, then where each caller resumes,
// innermost first, at most `most` of them; the count. Stops where a frame leaves the copy, or has no unwind
// table. Looks the tables up in the modules loaded (takes the loader's and the unwinder's locks): never in
// a signal handler.
int frames(Registers registers, const Copy& stack, quintptr* into, int most);

} // namespace qm::StackUnwind
