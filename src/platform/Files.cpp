#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qm {

void writeFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileError("cannot create folder " + info.absolutePath().toStdString());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    // Set the mode on the temporary file before any byte lands, so a secret is never world-readable.
    file.setPermissions(permissions);
    if (file.write(data) != data.size() || !file.commit())
        throw FileError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

void ensureDirectory(const QString& path, QFileDevice::Permissions permissions) {
    if (!QDir().mkpath(path)) throw FileError("cannot create folder " + path.toStdString());
    QFile::setPermissions(path, permissions);
}

} // namespace qm
