/*
 * Turns one instant's registers and a copied piece of stack into a list of return addresses by
 * interpreting DWARF unwind tables. Two steps run at the moment of capture: fromContext takes the
 * registers and copyStack the stack words. The walk comes later in frames, which finds the table
 * entry for the current pc, has rowAt decode it (readCie for the shared header, then run for the
 * header's and the function's instructions), and applies the resulting Row to compute the caller's
 * registers. The caller then becomes the current frame and the loop repeats. During the walk,
 * stack memory is read through Copy::word, so an address outside the copy yields no value instead
 * of a load.
 */
#include "platform/StackUnwind.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
// The C++ runtime's own lookup of the unwind table entry that covers an address: in the modules loaded and
// in the tables registered at run time (code a JIT made). `func` is where the entry's function begins.
struct dwarf_eh_bases {
    // The order and size of these three fields are the runtime's binary interface: the lookup
    // writes them through the pointer it is given. They are the bases that Reader::encoded adds to
    // pointers stored relative to them.
    void* tbase;
    void* dbase;
    void* func;
};
// Returns the start of the function's entry (its length field), or null when no table covers `pc`.
const void* _Unwind_Find_FDE(void* pc, struct dwarf_eh_bases* bases);
}

namespace qm::StackUnwind {

namespace {

#if defined(__x86_64__)
// Indexed by DWARF register number, giving the position in the context's `gregs`. The DWARF order
// is not the hardware's: 1 is rdx and 2 is rcx. Number 7 is rsp, which kStackPointer relies on,
// and 16 is the return address column, filled with rip.
constexpr int kContextRegister[kRegisters] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                              REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                              REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
#endif

// Bytes of an unwind table, read within the bounds of the entry they belong to.
struct Reader {
    const unsigned char* at;
    const unsigned char* end;
    // Sticky: once a read would pass `end` this stays false and later reads give zero, so callers
    // can make several reads and test it once before using the results.
    bool ok = true;

    bool has(size_t n) {
        if (ok && at <= end && size_t(end - at) >= n) return true;
        ok = false;
        return false;
    }
    // Table fields have no alignment guarantee, hence memcpy and not a cast load. A read that does
    // not fit returns zero and leaves `at` where it was.
    template <typename T> T fixed() {
        T value{};
        if (!has(sizeof value)) return value;
        std::memcpy(&value, at, sizeof value);
        at += sizeof value;
        return value;
    }
    // Seven bits a byte, lowest group first, with the high bit set while more follow: 0x90 0x01 is
    // 0x10 + (1 << 7) = 144. Groups beyond bit 63 are consumed but dropped, since shifting by 64
    // or more is undefined, and `at` must still end up past the number.
    quint64 uleb() {
        quint64 value = 0;
        for (int shift = 0;; shift += 7) {
            if (!has(1)) return 0;
            const quint8 byte = *at++;
            if (shift < 64) value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
    }
    // As uleb, but bit 0x40 of the last byte is the sign and is extended upwards: the single byte
    // 0x78 becomes 0x78 | (~0 << 7) = -8, a usual data alignment.
    qint64 sleb() {
        quint64 value = 0;
        int shift = 0;
        quint8 byte = 0;
        do {
            if (!has(1)) return 0;
            byte = *at++;
            if (shift < 64) value |= quint64(byte & 0x7f) << shift;
            shift += 7;
        } while (byte & 0x80);
        if (shift < 64 && (byte & 0x40)) value |= ~quint64(0) << shift;
        return qint64(value);
    }
    void skip(quint64 n) {
        if (has(size_t(n))) at += n;
    }
    // A pointer in the table's encoding; `applied` adds the base it is relative to (a length is not). An
    // indirect pointer (a personality routine's) is only read past, never followed.
    quintptr encoded(quint8 encoding, const dwarf_eh_bases& bases, bool applied = true) {
        if (encoding == 0xff) return 0; // none
        // Taken before the value is read, because a place-relative pointer counts from its own
        // first byte. With encoding 0x1b (signed 32 bits, relative to the place), a stored -0x1000
        // at 0x5000 gives 0x4000.
        const unsigned char* place = at;
        quintptr value = 0;
        // The low four bits choose the stored format. Signed formats are widened through qint64 so
        // that a negative distance stays negative once it is added to a base as an unsigned
        // number.
        switch (encoding & 0x0f) {
        case 0x00: value = fixed<quintptr>(); break;
        case 0x01: value = quintptr(uleb()); break;
        case 0x02: value = fixed<quint16>(); break;
        case 0x03: value = fixed<quint32>(); break;
        case 0x04: value = quintptr(fixed<quint64>()); break;
        case 0x09: value = quintptr(sleb()); break;
        case 0x0a: value = quintptr(qint64(fixed<qint16>())); break;
        case 0x0b: value = quintptr(qint64(fixed<qint32>())); break;
        case 0x0c: value = quintptr(fixed<qint64>()); break;
        default: ok = false; return 0;
        }
        if (!applied) return value;
        // Bits 0x70 choose the base. The mask leaves out 0x80, the indirect bit, so such a pointer
        // comes back as the address of the slot and not the slot's content.
        switch (encoding & 0x70) {
        case 0x00: break;
        case 0x10: value += quintptr(place); break;
        case 0x20: value += quintptr(bases.tbase); break;
        case 0x30: value += quintptr(bases.dbase); break;
        case 0x40: value += quintptr(bases.func); break;
        default: ok = false; return 0;
        }
        return value;
    }
};

// An entry's bounds: where its content begins and ends, past the length that opens it.
bool entryBounds(const unsigned char* entry, const unsigned char*& content, const unsigned char*& end, bool& wide) {
    // The length counts from just past the length field: an entry at 0x100 with length 0x14 has
    // content at 0x104 and ends at 0x118. The value 0xffffffff announces a 64-bit length in the
    // next eight bytes, and `wide` then tells the caller that the id field which follows is eight
    // bytes too. On false, the outputs are not set.
    quint32 length = 0;
    std::memcpy(&length, entry, 4);
    if (length == 0) return false; // the table's end
    wide = length == 0xffffffffu;
    if (wide) {
        quint64 longer = 0;
        std::memcpy(&longer, entry + 4, 8);
        content = entry + 12;
        end = content + longer;
    } else {
        content = entry + 4;
        end = content + length;
    }
    return true;
}

// What the functions' entries share: the factors that scale their operands, the encoding of their
// pointers, and the instructions that set up the rules on entry to a function. `program` and `end`
// point into the table itself, nothing is copied.
struct Cie {
    quint64 codeAlign = 1;
    qint64 dataAlign = 1;
    quint64 returnColumn = 0;
    quint8 fdeEncoding = 0;
    bool augmented = false; // 'z': the functions' entries carry augmentation data of a given length
    bool signalFrame = false;
    const unsigned char* program = nullptr;
    const unsigned char* end = nullptr;
};

bool readCie(const unsigned char* entry, const dwarf_eh_bases& bases, Cie& cie) {
    const unsigned char* content = nullptr;
    bool wide = false;
    if (!entryBounds(entry, content, cie.end, wide)) return false;
    Reader r{content, cie.end};
    // In this table format the field after the length is zero for a shared header, while in a
    // function's entry it is the distance back to its header.
    if ((wide ? r.fixed<quint64>() : r.fixed<quint32>()) != 0) return false; // not an entry of this kind
    const quint8 version = r.fixed<quint8>();
    const char* augmentation = reinterpret_cast<const char*>(r.at);
    // Finds the string's terminator within the entry's bounds. The `ok` test below has to come
    // before strstr and strcmp, which look for that terminator without any bound.
    while (r.has(1) && *r.at != 0)
        ++r.at;
    r.skip(1);
    if (!r.ok) return false;
    if (std::strstr(augmentation, "eh")) r.skip(sizeof(quintptr));
    if (version == 4) r.skip(2); // address and segment sizes
    cie.codeAlign = r.uleb();
    cie.dataAlign = r.sleb();
    // Version 1 stores the column as one plain byte, later versions as a variable-length number.
    // Reading it the wrong way could shift everything after it.
    cie.returnColumn = version == 1 ? r.fixed<quint8>() : r.uleb();
    if (augmentation[0] == 'z') {
        cie.augmented = true;
        const quint64 length = r.uleb();
        // Checked before `data` is built on this length, so that the inner reader's end cannot lie
        // past the entry's.
        if (!r.has(size_t(length))) return false;
        Reader data{r.at, r.at + length};
        // `r` moves past the whole block at once, while `data` reads it separately. The
        // instructions are thus found at the right place even when the loop stops at a letter it
        // does not know.
        r.skip(length);
        for (const char* c = augmentation + 1; *c && data.ok; ++c) {
            if (*c == 'R') {
                cie.fdeEncoding = data.fixed<quint8>();
            } else if (*c == 'P') {
                // The personality pointer is read only to get past it, so that the data of the
                // letters after it lines up. Its size depends on the encoding byte just before it.
                data.encoded(data.fixed<quint8>(), bases, false);
            } else if (*c == 'L') {
                data.fixed<quint8>();
            } else if (*c == 'S') {
                cie.signalFrame = true;
            } else if (*c != 'B' && *c != 'G') {
                break; // the rest is skipped by its length
            }
        }
    } else if (augmentation[0] != 0 && std::strcmp(augmentation, "eh") != 0) {
        // Without 'z' there is no length to skip unknown data by, so the start of the instructions
        // could not be found.
        return false;
    }
    cie.program = r.at;
    return r.ok;
}

// How a caller's register is found from a frame.
struct Rule {
    enum Kind : quint8 { Same, Undefined, Offset, ValOffset, Register, Expression, ValExpression };
    // Same is also the default for a register the table never mentions: the caller's value is
    // taken to be the one the register holds now.
    Kind kind = Same;
    qint64 n = 0; // the offset from the frame's address, or the register
    const unsigned char* expression = nullptr;
    quint64 length = 0;
};

// The rules at one instruction: where the frame's address (CFA) is and where each register was saved.
struct Row {
    // -1 means that no register has been named yet; frames stops at such a row. A non-null
    // `cfaExpression` takes precedence over the register and offset, so the instructions that name
    // a register clear it.
    qint64 cfaRegister = -1;
    qint64 cfaOffset = 0;
    const unsigned char* cfaExpression = nullptr;
    quint64 cfaLength = 0;
    std::array<Rule, kRegisters> rules{};
};

// Runs an entry's instructions from `loc` while they describe instructions up to `target`.
bool run(const unsigned char* program, const unsigned char* end, const Cie& cie, const dwarf_eh_bases& bases,
         quintptr loc, quintptr target, Row& row, const Row& initial) {
    std::array<Row, 8> remembered;
    size_t depth = 0;
    Reader r{program, end};
    // Numbers outside the tracked set are ignored rather than refused: tables also describe
    // registers not kept here, such as aarch64's vector registers from 64 up, and these do not
    // matter for finding the next frame.
    const auto set = [&row](quint64 reg, Rule rule) {
        if (reg < quint64(kRegisters)) row.rules[size_t(reg)] = rule;
    };
    // Goes back to the rule the shared header established, not to the one in force before the last
    // change.
    const auto restore = [&](quint64 reg) {
        if (reg < quint64(kRegisters)) row.rules[size_t(reg)] = initial.rules[size_t(reg)];
    };
    const auto advance = [&](quint64 by) {
        loc += quintptr(by * cie.codeAlign);
        return loc <= target;
    };
    // Each advance opens a new range of addresses, and the rules that follow hold from there on.
    // Take a function at 0x1000 whose header gives CFA = rsp + 8, with instructions "advance 1,
    // CFA offset 16, advance 3, CFA register rbp". For target 0x1002 the first advance reaches
    // 0x1001 and the offset applies; the second reaches 0x1004, past the target, so the walk ends
    // with CFA = rsp + 16.
    while (r.ok && r.at < end) {
        const quint8 op = r.fixed<quint8>();
        const quint8 low = op & 0x3f;
        // Three instructions live in the top two bits and carry their first operand in the low
        // six; with both bits clear the whole byte is the opcode.
        switch (op & 0xc0) {
        case 0x40:
            if (!advance(low)) return true;
            continue;
        case 0x80:
            set(low, {Rule::Offset, qint64(r.uleb()) * cie.dataAlign});
            continue;
        case 0xc0:
            restore(low);
            continue;
        default: break;
        }
        switch (op) {
        case 0x00: break; // nop
        case 0x01: // set_loc
            loc = r.encoded(cie.fdeEncoding, bases);
            if (loc > target) return true;
            break;
        case 0x02:
            if (!advance(r.fixed<quint8>())) return true;
            break;
        case 0x03:
            if (!advance(r.fixed<quint16>())) return true;
            break;
        case 0x04:
            if (!advance(r.fixed<quint32>())) return true;
            break;
        case 0x05: { // offset_extended
            // Read in a statement of its own: the register comes before the offset in the table,
            // and C++ does not fix the order in which two arguments of one call are evaluated.
            const quint64 reg = r.uleb();
            set(reg, {Rule::Offset, qint64(r.uleb()) * cie.dataAlign});
            break;
        }
        case 0x06: restore(r.uleb()); break; // restore_extended
        case 0x07: set(r.uleb(), {Rule::Undefined}); break;
        case 0x08: set(r.uleb(), {Rule::Same}); break;
        case 0x09: { // register
            const quint64 reg = r.uleb();
            set(reg, {Rule::Register, qint64(r.uleb())});
            break;
        }
        case 0x0a: // remember_state
            if (depth == remembered.size()) return false;
            // Saves the CFA along with the register rules, so restore_state brings both back.
            // Compilers use the pair around an early epilogue, after which the function's body
            // goes on with its frame still set up.
            remembered[depth++] = row;
            break;
        case 0x0b: // restore_state
            if (depth == 0) return false;
            row = remembered[--depth];
            break;
        case 0x0c: // def_cfa
            row.cfaRegister = qint64(r.uleb());
            row.cfaOffset = qint64(r.uleb());
            row.cfaExpression = nullptr;
            break;
        case 0x0d: // def_cfa_register
            row.cfaRegister = qint64(r.uleb());
            row.cfaExpression = nullptr;
            break;
        case 0x0e: row.cfaOffset = qint64(r.uleb()); break; // def_cfa_offset
        case 0x0f:                                        // def_cfa_expression
            row.cfaLength = r.uleb();
            // Kept as a pointer into the table and evaluated only in frames, once the row is
            // final, since later instructions may replace it.
            row.cfaExpression = r.at;
            r.skip(row.cfaLength);
            break;
        case 0x10:   // expression
        case 0x16: { // val_expression
            const quint64 reg = r.uleb();
            const quint64 length = r.uleb();
            set(reg, {op == 0x10 ? Rule::Expression : Rule::ValExpression, 0, r.at, length});
            r.skip(length);
            break;
        }
        case 0x11: { // offset_extended_sf
            const quint64 reg = r.uleb();
            set(reg, {Rule::Offset, r.sleb() * cie.dataAlign});
            break;
        }
        case 0x12: // def_cfa_sf
            row.cfaRegister = qint64(r.uleb());
            row.cfaOffset = r.sleb() * cie.dataAlign;
            row.cfaExpression = nullptr;
            break;
        case 0x13: row.cfaOffset = r.sleb() * cie.dataAlign; break; // def_cfa_offset_sf
        case 0x14: { // val_offset
            const quint64 reg = r.uleb();
            set(reg, {Rule::ValOffset, qint64(r.uleb()) * cie.dataAlign});
            break;
        }
        case 0x15: { // val_offset_sf
            const quint64 reg = r.uleb();
            set(reg, {Rule::ValOffset, r.sleb() * cie.dataAlign});
            break;
        }
        case 0x2d: break;            // the return address signed (aarch64), or a register window: nothing here
        case 0x2e: r.uleb(); break; // GNU_args_size
        case 0x2f: { // GNU_negative_offset_extended
            const quint64 reg = r.uleb();
            set(reg, {Rule::Offset, -qint64(r.uleb()) * cie.dataAlign});
            break;
        }
        // The operands of an unknown instruction have no known length, so nothing after it could
        // be read correctly.
        default: return false;
        }
    }
    return r.ok;
}

// A DWARF expression over the registers and the copied stack, `first` pushed before it runs.
std::optional<quintptr> evaluate(const unsigned char* expression, quint64 length, const Registers& regs,
                                 const Copy& stack, std::optional<quintptr> first) {
    // A fixed stack of 16 values. An example is the CFA expression common in x86-64 linkage stubs:
    // rsp + 8 + ((rip & 15) >= 11) * 8. With rsp 0x1000 and rip ending in 0xb, the comparison
    // gives 1, the shift by 3 gives 8, and the result is 0x1010.
    std::array<quintptr, 16> values{};
    size_t depth = 0;
    const auto push = [&](quintptr v) {
        if (depth == values.size()) return false;
        values[depth++] = v;
        return true;
    };
    if (first) push(*first);
    // A register whose value was lost in an earlier frame makes the whole expression fail, rather
    // than count as zero.
    const auto reg = [&](quint64 n) -> std::optional<quintptr> {
        if (n >= quint64(kRegisters) || !regs.known[size_t(n)]) return std::nullopt;
        return regs.value[size_t(n)];
    };
    Reader r{expression, expression + length};
    for (int steps = 0; r.ok && r.at < r.end; ++steps) {
        // Branches may go backwards, so the steps are bounded: 64 operations may run, and anything
        // left after them ends the evaluation without a value.
        if (steps == 64) return std::nullopt; // a loop
        const quint8 op = r.fixed<quint8>();
        if (op >= 0x30 && op <= 0x4f) { // lit
            if (!push(op - 0x30)) return std::nullopt;
            continue;
        }
        if (op >= 0x70 && op <= 0x8f) { // breg
            const std::optional<quintptr> v = reg(op - 0x70);
            if (!v || !push(*v + quintptr(r.sleb()))) return std::nullopt;
            continue;
        }
        const bool binary = (op >= 0x1a && op <= 0x1e) || op == 0x21 || op == 0x22 || (op >= 0x24 && op <= 0x27) ||
                            (op >= 0x29 && op <= 0x2e);
        if (binary) {
            if (depth < 2) return std::nullopt;
            // The top of the stack is the right operand, so minus is the second entry less the
            // top. Order matters for division, shifts and comparisons as well.
            const quintptr b = values[--depth], a = values[--depth];
            const qint64 sa = qint64(a), sb = qint64(b);
            quintptr v = 0;
            switch (op) {
            case 0x1a: v = a & b; break;
            case 0x1b:
                if (sb == 0) return std::nullopt;
                v = quintptr(sa / sb);
                break;
            case 0x1c: v = a - b; break;
            case 0x1d:
                if (b == 0) return std::nullopt;
                v = a % b;
                break;
            case 0x1e: v = a * b; break;
            case 0x21: v = a | b; break;
            case 0x22: v = a + b; break;
            // Shifting a 64-bit value by 64 or more is undefined in C++, so the results are
            // spelled out: zero here and for the logical right shift, copies of the sign for the
            // arithmetic one.
            case 0x24: v = b >= 64 ? 0 : a << b; break;
            case 0x25: v = b >= 64 ? 0 : a >> b; break;
            case 0x26: v = quintptr(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b); break;
            case 0x27: v = a ^ b; break;
            case 0x29: v = sa == sb; break;
            case 0x2a: v = sa >= sb; break;
            case 0x2b: v = sa > sb; break;
            case 0x2c: v = sa <= sb; break;
            case 0x2d: v = sa < sb; break;
            case 0x2e: v = sa != sb; break;
            }
            push(v);
            continue;
        }
        switch (op) {
        case 0x03: push(r.fixed<quintptr>()); break;
        case 0x06: { // deref
            if (depth == 0) return std::nullopt;
            // Only the copied stack can be dereferenced; an expression that needs other memory
            // yields nothing, and the walk treats the value as unknown.
            const std::optional<quintptr> v = stack.word(values[depth - 1]);
            if (!v) return std::nullopt;
            values[depth - 1] = *v;
            break;
        }
        case 0x08: push(r.fixed<quint8>()); break;
        case 0x09: push(quintptr(qint64(r.fixed<qint8>()))); break;
        case 0x0a: push(r.fixed<quint16>()); break;
        case 0x0b: push(quintptr(qint64(r.fixed<qint16>()))); break;
        case 0x0c: push(r.fixed<quint32>()); break;
        case 0x0d: push(quintptr(qint64(r.fixed<qint32>()))); break;
        case 0x0e: push(quintptr(r.fixed<quint64>())); break;
        case 0x0f: push(quintptr(r.fixed<qint64>())); break;
        case 0x10: push(quintptr(r.uleb())); break;
        case 0x11: push(quintptr(r.sleb())); break;
        case 0x12: // dup
            if (depth == 0 || !push(values[depth - 1])) return std::nullopt;
            break;
        case 0x13: // drop
            if (depth == 0) return std::nullopt;
            --depth;
            break;
        case 0x14: // over
            if (depth < 2 || !push(values[depth - 2])) return std::nullopt;
            break;
        case 0x15: { // pick
            const quint8 i = r.fixed<quint8>();
            if (i >= depth || !push(values[depth - 1 - i])) return std::nullopt;
            break;
        }
        case 0x16: // swap
            if (depth < 2) return std::nullopt;
            std::swap(values[depth - 1], values[depth - 2]);
            break;
        case 0x17: // rot
            if (depth < 3) return std::nullopt;
            // Two swaps rotate three entries: from the top, a b c becomes b c a.
            std::swap(values[depth - 1], values[depth - 2]);
            std::swap(values[depth - 2], values[depth - 3]);
            break;
        case 0x19: // abs
            if (depth == 0) return std::nullopt;
            if (qint64(values[depth - 1]) < 0) values[depth - 1] = quintptr(-qint64(values[depth - 1]));
            break;
        case 0x1f: // neg
            if (depth == 0) return std::nullopt;
            values[depth - 1] = quintptr(-qint64(values[depth - 1]));
            break;
        case 0x20: // not
            if (depth == 0) return std::nullopt;
            values[depth - 1] = ~values[depth - 1];
            break;
        case 0x23: // plus_uconst
            if (depth == 0) return std::nullopt;
            values[depth - 1] += quintptr(r.uleb());
            break;
        case 0x28:   // bra
        case 0x2f: { // skip
            const qint16 by = r.fixed<qint16>();
            bool taken = op == 0x2f;
            if (op == 0x28) {
                if (depth == 0) return std::nullopt;
                taken = values[--depth] != 0;
            }
            if (taken) {
                // The distance counts from the byte after the two-byte operand, where `r.at` now
                // stands. Landing exactly on the end is allowed and finishes the expression.
                const unsigned char* to = r.at + by;
                if (to < expression || to > r.end) return std::nullopt;
                r.at = to;
            }
            break;
        }
        case 0x92: { // bregx
            const quint64 n = r.uleb();
            const std::optional<quintptr> v = reg(n);
            if (!v || !push(*v + quintptr(r.sleb()))) return std::nullopt;
            break;
        }
        case 0x96: break; // nop
        default: return std::nullopt;
        }
    }
    if (!r.ok || depth == 0) return std::nullopt;
    return values[depth - 1];
}

// The rules at `pc` of the function the table entry `fde` covers.
bool rowAt(const void* fde, const dwarf_eh_bases& bases, quintptr pc, Row& row, Cie& cie) {
    const auto* entry = static_cast<const unsigned char*>(fde);
    const unsigned char* content = nullptr;
    const unsigned char* end = nullptr;
    bool wide = false;
    if (!entryBounds(entry, content, end, wide)) return false;
    Reader r{content, end};
    const unsigned char* pointerAt = r.at;
    const quintptr back = wide ? quintptr(r.fixed<quint64>()) : r.fixed<quint32>();
    // The distance is counted back from the field that holds it, not from the start of the entry,
    // hence `pointerAt`. Zero would mark a shared header, which covers no function.
    if (!r.ok || back == 0 || !readCie(pointerAt - back, bases, cie)) return false;
    const quintptr begins = r.encoded(cie.fdeEncoding, bases);
    // The length uses the same stored format as the start address but is a plain count, so the
    // base bits are masked off and no base is added.
    const quintptr range = r.encoded(cie.fdeEncoding & 0x0f, bases, false);
    if (!r.ok || pc < begins || pc >= begins + range) return false;
    // Steps over the function's augmentation data, such as its pointer to exception tables, to
    // reach the instructions.
    if (cie.augmented) r.skip(r.uleb());
    if (!r.ok) return false;
    Row initial;
    // The header's instructions hold for the whole function, so the target is the highest address
    // and no advance can end them early. Their result is kept apart in `initial`, because the
    // function's restore instructions refer back to it.
    if (!run(cie.program, cie.end, cie, bases, begins, ~quintptr(0), initial, initial)) return false;
    row = initial;
    return run(r.at, end, cie, bases, begins, pc, row, initial);
}

} // namespace

std::optional<quintptr> Copy::word(quintptr at) const {
    // Compares by subtraction so that no sum can wrap around. With a 16-byte copy, from + 8 leaves
    // 8 bytes and is read, while from + 9 leaves 7 and gives nothing.
    if (at < from || at - from > size || size - (at - from) < sizeof(quintptr)) return std::nullopt;
    quintptr value = 0;
    std::memcpy(&value, bytes + (at - from), sizeof value);
    return value;
}

Registers fromContext(const ucontext_t& context) {
    Registers regs;
#if defined(__x86_64__)
    for (int i = 0; i < kRegisters; ++i) {
        regs.value[size_t(i)] = quintptr(context.uc_mcontext.gregs[kContextRegister[i]]);
        regs.known[size_t(i)] = true;
    }
    // On x86-64 this equals column 16 of `value`; frames keeps the two equal as it climbs, so
    // expressions that use rip work in callers too.
    regs.pc = quintptr(context.uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        regs.value[size_t(i)] = quintptr(context.uc_mcontext.regs[i]);
        regs.known[size_t(i)] = true;
    }
    regs.value[31] = quintptr(context.uc_mcontext.sp);
    regs.known[31] = true;
    regs.pc = quintptr(context.uc_mcontext.pc);
#else
    Q_UNUSED(context);
#endif
    return regs;
}

[[gnu::no_sanitize_address]] size_t copyStack(quintptr sp, quintptr to, unsigned char* into, size_t room) {
    if (sp >= to) return 0;
    // Rounded down to whole words: 20 bytes of stack with ample room copy 16. The innermost part
    // is kept when the room is too small, since copying starts at `sp`.
    const size_t size = std::min<size_t>(room, to - sp) & ~(sizeof(quintptr) - 1);
    // Word by word with plain loads: a library's copy may be instrumented (a sanitizer's checks of the
    // stack's poisoned bytes), and this runs in a signal handler.
    const auto* from = reinterpret_cast<const volatile quintptr*>(sp);
    // Written a word at a time, so `into` must be aligned for a quintptr; StallWatch's sample
    // buffer is aligned to 16.
    auto* words = reinterpret_cast<quintptr*>(into);
    for (size_t i = 0; i < size / sizeof(quintptr); ++i)
        words[i] = from[i];
    return size;
}

int frames(Registers regs, const Copy& stack, quintptr* into, int most) {
    if (most <= 0 || regs.pc == 0) return 0;
    int count = 0;
    // The first address is reported before any table is consulted, so a walk that fails at once
    // still tells where the thread was.
    into[count++] = regs.pc;
    if constexpr (kStackPointer < 0) return count;
    // Where each caller resumes is the instruction after its call: its table entry is looked up by the call
    // itself, one byte back (the call may be its function's last instruction). Not so for a frame that was
    // interrupted (a signal's).
    bool interrupted = true;
    while (count < most) {
        // If a call at 0x1ffb is the last instruction of a function ending at 0x2000, the return
        // address 0x2000 already belongs to the next function; looking up 0x1fff finds the right
        // entry. An interrupted pc is exact, and one byte back could fall into the previous
        // function or under an earlier row.
        const quintptr look = interrupted ? regs.pc : regs.pc - 1;
        dwarf_eh_bases bases{};
        const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(look), &bases);
        Row row;
        Cie cie;
        // The return column indexes the register arrays below, so a number out of their range ends
        // the walk here.
        if (!fde || !rowAt(fde, bases, look, row, cie) || cie.returnColumn >= quint64(kRegisters)) break;
        std::optional<quintptr> cfa;
        if (row.cfaExpression) {
            cfa = evaluate(row.cfaExpression, row.cfaLength, regs, stack, std::nullopt);
        } else if (row.cfaRegister >= 0 && row.cfaRegister < kRegisters && regs.known[size_t(row.cfaRegister)]) {
            cfa = regs.value[size_t(row.cfaRegister)] + quintptr(row.cfaOffset);
        }
        if (!cfa) break;
        // Rules are evaluated from `regs`, the callee's state, and written to `caller`. Updating
        // one set in place would let a register already restored disturb the rules of those after
        // it.
        Registers caller = regs;
        for (size_t i = 0; i < size_t(kRegisters); ++i) {
            const Rule& rule = row.rules[i];
            std::optional<quintptr> value = regs.known[i] ? std::optional(regs.value[i]) : std::nullopt;
            switch (rule.kind) {
            case Rule::Same: break;
            case Rule::Undefined: value.reset(); break;
            // The register was saved in memory at this distance from the CFA. On x86-64 the return
            // address has operand 1 with data alignment -8, so for a CFA of 0x7010 it is read at
            // 0x7008.
            case Rule::Offset: value = stack.word(*cfa + quintptr(rule.n)); break;
            case Rule::ValOffset: value = *cfa + quintptr(rule.n); break;
            case Rule::Register:
                value = rule.n >= 0 && rule.n < kRegisters && regs.known[size_t(rule.n)]
                            ? std::optional(regs.value[size_t(rule.n)])
                            : std::nullopt;
                break;
            case Rule::Expression:
                // The CFA is pushed first, as the format requires. This kind yields the address
                // where the register was saved, hence the extra read, while ValExpression yields
                // the value itself.
                value = evaluate(rule.expression, rule.length, regs, stack, *cfa);
                if (value) value = stack.word(*value);
                break;
            case Rule::ValExpression: value = evaluate(rule.expression, rule.length, regs, stack, *cfa); break;
            }
            // A register that cannot be recovered does not stop the walk; it only matters if a
            // later step needs it.
            caller.known[i] = value.has_value();
            caller.value[i] = value.value_or(0);
        }
        const size_t returns = size_t(cie.returnColumn);
        // The caller's frame lies above this one: a table that says otherwise is not this stack's.
        if (!caller.known[returns] || caller.value[returns] == 0 || *cfa <= regs.value[size_t(kStackPointer)])
            break;
        caller.pc = caller.value[returns];
        // The CFA is by definition the caller's stack pointer, so it overrides whatever the
        // register loop left there. As it must exceed the current one, each round moves strictly
        // up the stack and the walk cannot circle.
        caller.value[size_t(kStackPointer)] = *cfa;
        caller.known[size_t(kStackPointer)] = true;
        // When the frame just left is a signal trampoline, its caller was stopped between
        // instructions and made no call, so the next lookup must use its pc unchanged.
        interrupted = cie.signalFrame;
        regs = caller;
        into[count++] = regs.pc;
    }
    return count;
}

} // namespace qm::StackUnwind
