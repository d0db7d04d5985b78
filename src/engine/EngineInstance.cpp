#include "engine/EngineInstance.h"

#include <QFileInfo>

#include "core/AppConfig.h"
#include "core/DataFolder.h"

namespace qm {

namespace {

QString folderOr(const QString& dataFolder) {
    return dataFolder.isEmpty() ? appSupportFolder() : dataFolder;
}

// The folder of this kind's own files: the data folder for films, its "tv" folder for series.
QString filesFolder(EngineInstance::Kind kind, const QString& data) {
    return kind == EngineInstance::Kind::movie ? data : data + QStringLiteral("/tv");
}

// The engine's NFS address: the port just below its control port (12049 under 12050 for films, 12051 under
// 12052 for series), so that one setting, the control address, moves all four ports (a second user on the
// machine needs ports of their own); the fixed ports where the control port gives none.
QString nfsAddressBelow(const QString& controlHostPort, EngineInstance::Kind kind) {
    bool ok = false;
    const uint control = controlHostPort.mid(controlHostPort.lastIndexOf(u':') + 1).toUInt(&ok);
    if (ok && control >= 2 && control <= 65535) return QStringLiteral("127.0.0.1:%1").arg(control - 1);
    return kind == EngineInstance::Kind::movie ? QStringLiteral("127.0.0.1:12049")
                                               : QStringLiteral("127.0.0.1:12051");
}

} // namespace

EngineInstance::EngineInstance(Kind k, const AppConfig& config, QString data, QString nfsAddress)
    : kind(k), label(k == Kind::movie ? QStringLiteral("[supervisor]") : QStringLiteral("[tv-supervisor]")),
      dataFolder(folderOr(data)),
      nfsAddr(!nfsAddress.isEmpty()
                  ? nfsAddress
                  : nfsAddressBelow(
                        k == Kind::movie ? config.movieControlHostPort() : config.tvControlHostPort(), k)),
      mountpoint(dataFolder +
                 (k == Kind::movie ? QStringLiteral("/Library") : QStringLiteral("/Library TV"))),
      configURL(filesFolder(k, dataFolder) + QStringLiteral("/entries.json")),
      pidFileURL(filesFolder(k, dataFolder) + QStringLiteral("/dmnfs.pid")),
      controlURL(k == Kind::movie ? config.movieControlURL() : config.tvControlURL()),
      controlHostPort(k == Kind::movie ? config.movieControlHostPort() : config.tvControlHostPort()) {}

QString EngineInstance::engineLogPath() const {
    return QFileInfo(configURL).path() + QStringLiteral("/engine.log");
}

QString EngineInstance::installedEngine() const {
    return dataFolder + QStringLiteral("/dmnfs");
}

QString EngineInstance::installedMounter() const {
    return dataFolder + QStringLiteral("/dmnfs-mount");
}

QString EngineInstance::kindName() const {
    return kind == Kind::movie ? QStringLiteral("movie") : QStringLiteral("tv");
}

quint16 EngineInstance::nfsPort() const {
    const qsizetype colon = nfsAddr.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = nfsAddr.mid(colon + 1).toUInt(&ok);
    return ok && port <= 65535 ? quint16(port) : 0;
}

} // namespace qm
