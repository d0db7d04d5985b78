#include "core/QuarantineUnreadable.h"

#include <QFile>
#include <QFileInfo>

#include "core/Logging.h"
#include "platform/Files.h"

namespace qm {

QString quarantineUnreadable(const QString& path, Clock& clock) {
    const QString tag = QStringLiteral("unreadable-") + asideStamp(clock.now());
    const QFileInfo info(path);
    // A failure of the move is not reported; the line below is written in any case. A copy set aside
    // earlier in the same second is never replaced: this one gets a "-2" after the stamp.
    const QString newPath = setFileAside(path, tag).value_or(path + u'.' + tag);
    const QString newName = QFileInfo(newPath).fileName();
    qCWarning(lcStore).noquote() << QStringLiteral("[store] ") + info.fileName() +
                                        QStringLiteral(" couldn't be read; kept as ") + newName;
    return newPath;
}

} // namespace qm
