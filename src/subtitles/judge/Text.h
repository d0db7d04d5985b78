#pragma once

#include <QString>
#include <QTextBoundaryFinder>

namespace qm {

// The number of user-perceived characters (grapheme clusters): lengths that feed a computation count
// these, so an accented letter written as two code points or an emoji counts once.
inline qsizetype perceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// The first n user-perceived characters of the text.
inline QString leftPerceived(const QString& text, qsizetype n) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1) break;
        end = next;
    }
    return text.left(end);
}

} // namespace qm
