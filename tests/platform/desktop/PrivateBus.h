#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <optional>

namespace qm::test {

// A private D-Bus daemon for one test, so desktop services can be faked without touching the user's
// session or the system bus. `connect()` opens a new connection to it (one per party).
class PrivateBus {
  public:
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) return;
        process_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        // Start-up of a local process, bounded; the address is its first line.
        if (!process_.waitForStarted(5000)) return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool isRunning() const { return !address_.isEmpty(); }

    QDBusConnection connect() {
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        names_.append(name);
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    QProcess process_;
    QString address_;
    QStringList names_;
};

} // namespace qm::test
