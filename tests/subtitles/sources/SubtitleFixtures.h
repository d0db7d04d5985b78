#pragma once

#include <QList>
#include <QString>

#include "subtitles/sources/Cues.h"
#include "support/TestData.h"

namespace qm::test {

// `count` cues of one line each, 1 s long, `stepMs` apart from 0.
inline QList<EngineCue> cueRun(int count, qint64 stepMs = 2000,
                               const QString& text = QStringLiteral("Line")) {
    QList<EngineCue> cues;
    for (int i = 0; i < count; ++i)
        cues.append(EngineCue{i + 1, i * stepMs, i * stepMs + 1000, text + u' ' + QString::number(i + 1)});
    return cues;
}

} // namespace qm::test
