#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <stdexcept>

namespace qm::test {

// A fixture file under tests/data (QM_TEST_DATA), e.g. "stremio/meta-series.json".
inline QByteArray testData(const QString& relative) {
    QFile file(qEnvironmentVariable("QM_TEST_DATA") + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing test data " + relative.toStdString());
    return file.readAll();
}

} // namespace qm::test
