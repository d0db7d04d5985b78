// Damaged copies of a JSON text, for the tests of the store readers: each copy has a few bytes inserted,
// removed or replaced with JSON punctuation, as a torn write or a stray edit leaves them. Deterministic.
#pragma once

#include <QByteArray>
#include <QJsonDocument>

#include <random>

namespace qm::test {

// Calls `visit(copy)` for `count` damaged copies of `text` that Qt's strict parser refuses.
template <typename Visit> void forEachDamagedCopy(const QByteArray& text, int count, Visit visit) {
    std::mt19937 rng(20240611);
    static constexpr char kPunctuation[] = "{}[],:\"";
    for (int made = 0; made < count;) {
        QByteArray copy = text;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const qsizetype at = qsizetype(rng() % size_t(copy.size()));
            const char c = kPunctuation[rng() % 7];
            switch (rng() % 3) {
            case 0:
                copy.insert(at, c);
                break;
            case 1:
                copy.remove(at, 1);
                break;
            default:
                copy[at] = c;
            }
        }
        QJsonParseError error;
        QJsonDocument::fromJson(copy, &error);
        if (error.error == QJsonParseError::NoError) continue;
        ++made;
        visit(copy);
    }
}

} // namespace qm::test
