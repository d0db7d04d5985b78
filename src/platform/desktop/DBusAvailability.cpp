/*
 * Hands out a D-Bus connection only when there is a sign of a bus and the connection succeeds.
 */
#include "platform/desktop/DBusAvailability.h"

#include <QFileInfo>

namespace qm::desktop {

std::optional<QDBusConnection> sessionBus() {
    const bool addressed = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR at /run/user/1000 this looks for /run/user/1000/bus.
    const bool userBus = !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
    if (!addressed && !userBus) return std::nullopt;
    // Reached only after the checks above, since asking for the session bus without an address may
    // launch one.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

std::optional<QDBusConnection> systemBus() {
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    // A set address skips the socket check, as that bus may live elsewhere.
    if (address.isEmpty() && !QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")))
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

} // namespace qm::desktop
