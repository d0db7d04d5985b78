#pragma once

#include <QDBusConnection>

#include <optional>

namespace qm::desktop {

// The user's session bus, or nullopt when there is none. Never autolaunches a bus: with no address in
// the environment (and no systemd user bus socket) the answer is nullopt at once.
std::optional<QDBusConnection> sessionBus();
// The system bus, or nullopt when it cannot be reached.
std::optional<QDBusConnection> systemBus();

} // namespace qm::desktop
