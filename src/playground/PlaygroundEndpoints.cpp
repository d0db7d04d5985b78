/*
 * Builds paths from the running program's folder, so both installation checks give nothing or
 * false until a QCoreApplication exists.
 */
#include "playground/PlaygroundEndpoints.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "playground/Corpus.h"

namespace qm::playground {

QString defaultPosterBase() {
    return QStringLiteral("https://images.metahub.space");
}

std::optional<QString> installedCorpusPath(const QString& catalogType) {
    if (!QCoreApplication::instance()) return std::nullopt;
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/quillmoor/") +
                         corpus::fileName(catalogType);
    if (!QFileInfo::exists(path)) return std::nullopt;
    return QFileInfo(path).absoluteFilePath();
}

bool isInstalledFile(const QString& path) {
    if (!QCoreApplication::instance()) return false;
    const QString prefix = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a missing file counts as not
    // installed.
    if (prefix.isEmpty() || file.isEmpty()) return false;
    // The closing slash keeps sibling folders out: with prefix /opt/app, the file /opt/app2/x does
    // not match.
    const QString folder = prefix.endsWith(u'/') ? prefix : prefix + u'/';
    return file.startsWith(folder);
}

} // namespace qm::playground
