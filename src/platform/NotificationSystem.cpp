/*
 * The base class doubles as the silent centre: it refuses leave and drops notices, and shared()
 * falls back to it whenever no installed centre is alive.
 */
#include "platform/NotificationSystem.h"

#include <QPointer>

namespace qm {

namespace {
QPointer<NotificationSystem> installed;
} // namespace

QCoro::Task<bool> NotificationSystem::requestAuthorization() {
    co_return false;
}

QCoro::Task<void> NotificationSystem::add(Request) {
    co_return;
}

NotificationSystem& NotificationSystem::shared() {
    if (installed) return *installed;
    static NotificationSystem silent;
    return silent;
}

void NotificationSystem::setShared(NotificationSystem* centre) {
    installed = centre;
}

} // namespace qm
