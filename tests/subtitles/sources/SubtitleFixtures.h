#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <stdexcept>

#include "subtitles/sources/Cues.h"

namespace qm::test {

// A file of tests/data/subtitles.
inline QByteArray subtitleData(const QString& name) {
    QFile file(qEnvironmentVariable("QM_TEST_DATA") + QStringLiteral("/subtitles/") + name);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing test data " + name.toStdString());
    return file.readAll();
}

// `count` cues of one line each, 1 s long, `stepMs` apart from 0.
inline QList<EngineCue> cueRun(int count, qint64 stepMs = 2000,
                               const QString& text = QStringLiteral("Line")) {
    QList<EngineCue> cues;
    for (int i = 0; i < count; ++i)
        cues.append(EngineCue{i + 1, i * stepMs, i * stepMs + 1000, text + u' ' + QString::number(i + 1)});
    return cues;
}

} // namespace qm::test
