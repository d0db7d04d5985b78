#pragma once

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <utility>
#include <vector>

#include "AsyncEvent.h"

namespace qm::dmnfs {

// Bytes on their way from a source into one buffer (a block, or a seeking reader's span), with the reads
// waiting for a part of them. They are copied a piece at a time, the event loop having a turn between
// pieces: a fast source has a whole block in by the time its first bytes are taken, and a read that
// wants only the start of it is answered once that start is copied, not after the rest.
struct Filling {
    // The most copied in one go.
    static constexpr qint64 kPiece = 64 << 10;

    QByteArray bytes;
    qint64 filled = 0;
    std::vector<std::pair<qint64, EventPtr>> waiters; // how far each needs, and its wake-up

    // Wakes the waiters whose bytes are in (`all`: every waiter, the filling has ended).
    void wake(bool all) {
        std::erase_if(waiters, [&](const auto& w) {
            if (!all && w.first > filled) return false;
            w.second->set();
            return true;
        });
    }
    // Copies the next piece of the first `want` bytes from `source`: at most kPiece, and no further than
    // the nearest waiter needs, whom it then wakes. What it copied; 0 when nothing more has come.
    qint64 takePiece(QIODevice& source, qint64 want) {
        if (bytes.size() < want) bytes.resize(want);
        qint64 piece = std::min(kPiece, want - filled);
        for (const auto& w : waiters)
            if (w.first > filled) piece = std::min(piece, w.first - filled);
        const qint64 n = piece > 0 ? source.read(bytes.data() + filled, piece) : 0;
        if (n <= 0) return 0;
        filled += n;
        wake(false);
        return n;
    }
};

} // namespace qm::dmnfs
