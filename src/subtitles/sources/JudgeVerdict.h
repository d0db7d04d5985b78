#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace qm::Judge {

// The judge's verdict on one candidate subtitle file.
struct Verdict {
    QString verdict;      // "match", "rate-mismatch", "different-cut", "no-match" or "no-audio"
    bool settled = false; // the timing is proven
    QString timingWhy;
    std::optional<qint64> residMs;       // largest residual of the line fit, ms
    std::optional<qint64> uncertaintyMs; // worst standard error of the line at the cue range's ends, ms
    std::optional<qint64> worstCueMs;
    std::optional<QList<qint64>> cueRangeMs; // first and last cue time judged
    qint64 matched = 0;                      // anchor rows
    double meanScore = 0.0;
    qint64 spanS = 0;

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

} // namespace qm::Judge
