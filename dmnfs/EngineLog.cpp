#include "EngineLog.h"

#include <QDateTime>
#include <QUrl>

namespace qm::dmnfs {

EngineLog::EngineLog(const QString& path) : file_(path) {
    if (!path.isEmpty()) {
        file_.open(QIODevice::WriteOnly | QIODevice::Append);
        file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void EngineLog::write(const QString& line) {
    if (!file_.isOpen()) return;
    QString clean = line;
    clean.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray out = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
                            clean + QLatin1Char('\n'))
                               .toUtf8();
    file_.write(out);
    file_.flush();
}

QString hostOf(const QString& url) {
    const QString host = QUrl(url).host();
    return host.isEmpty() ? QStringLiteral("(no host)") : host;
}

} // namespace qm::dmnfs
