#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <stdexcept>

namespace qm::test {

// A payload from the shared reference folder (QM_REFERENCE), e.g. "stremio/meta-series.json".
inline QByteArray referencePayload(const QString& relative) {
    QFile file(qEnvironmentVariable("QM_REFERENCE") + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing reference payload " + relative.toStdString());
    return file.readAll();
}

} // namespace qm::test
