/*
 * Adapts DesktopNotifier to the NotificationSystem interface: requests go out as notices, and
 * clicked links come back as activated().
 */
#include "platform/desktop/DesktopNotificationSystem.h"

namespace qm {

DesktopNotificationSystem::DesktopNotificationSystem(QObject* parent)
    : NotificationSystem(parent), notifier_(new DesktopNotifier(this)) {
    connect(notifier_, &DesktopNotifier::linkActivated, this, &NotificationSystem::activated);
}

// The notifier is not reparented here and is kept as a bare pointer, so it must outlive this
// object's calls.
DesktopNotificationSystem::DesktopNotificationSystem(DesktopNotifier* notifier, QObject* parent)
    : NotificationSystem(parent), notifier_(notifier) {
    connect(notifier_, &DesktopNotifier::linkActivated, this, &NotificationSystem::activated);
}

QCoro::Task<bool> DesktopNotificationSystem::requestAuthorization() {
    co_return notifier_->isAvailable();
}

QCoro::Task<void> DesktopNotificationSystem::add(Request request) {
    // show() does not wait, so completion here says nothing about delivery.
    notifier_->show(DesktopNotifier::Notice{request.title, request.body, request.link, request.sound});
    co_return;
}

} // namespace qm
