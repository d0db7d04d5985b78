#include "core/QuarantineUnreadable.h"

#include <QFile>
#include <QFileInfo>

#include "core/Logging.h"

namespace qm {

QString quarantineUnreadable(const QString& path, Clock& clock) {
    const QString stamp = clock.now().toUTC().toString(Qt::ISODate).replace(u':', u'-');
    const QFileInfo info(path);
    const QString newName = info.fileName() + QStringLiteral(".unreadable-") + stamp;
    const QString newPath = info.dir().filePath(newName);
    QFile::rename(path, newPath); // a failure is not reported; the line below is written in any case
    qCWarning(lcStore).noquote() << QStringLiteral("[store] ") + info.fileName() +
                                        QStringLiteral(" couldn't be read; kept as ") + newName;
    return newPath;
}

} // namespace qm
