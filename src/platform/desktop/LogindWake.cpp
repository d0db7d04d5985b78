/*
 * Subscribes to logind's sleep signal and passes on only its resume half as woke().
 */
#include "platform/desktop/LogindWake.h"

#include "platform/desktop/DBusAvailability.h"

namespace qm {

LogindWake::LogindWake(QObject* parent) : LogindWake(desktop::systemBus(), parent) {}

LogindWake::LogindWake(std::optional<QDBusConnection> bus, QObject* parent) : SystemWake(parent) {
    // Leaves listening_ false, so isListening() tells the caller that no wake will be reported.
    if (!bus || !bus->isConnected()) return;
    listening_ =
        bus->connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                     QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                     this, SLOT(prepareForSleep(bool)));
}

void LogindWake::prepareForSleep(bool sleeping) {
    if (!sleeping) Q_EMIT woke();
}

} // namespace qm
