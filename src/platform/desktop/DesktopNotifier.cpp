/*
 * Sends notices over D-Bus and turns clicks on them into linkActivated. The service's reply to a
 * notice with a link brings an id, which is stored with the link; the action signal looks the link
 * up by that id, and the closed signal drops it.
 */
#include "platform/desktop/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>

#include "platform/desktop/DBusAvailability.h"

Q_DECLARE_LOGGING_CATEGORY(lcDesktop)

namespace qm {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : DesktopNotifier(desktop::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(std::optional<QDBusConnection> bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // Dropping an unconnected bus makes isAvailable() false and show() a no-op.
    if (bus_ && !bus_->isConnected()) bus_.reset();
    if (bus_) listen();
}

void DesktopNotifier::listen() {
    bus_->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    bus_->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
}

void DesktopNotifier::show(const Notice& notice) {
    if (!bus_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QStringList actions;
    // Actions are a flat list of key and label pairs; the key is what onActionInvoked gets back.
    if (notice.link.isValid()) actions << kDefaultAction << tr("Open");
    QVariantMap hints;
    if (notice.sound) hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // The order and the exact argument types form the D-Bus signature, hence the explicit uint and
    // int. Id 0 asks for a new notice instead of replacing one, and -1 leaves the display time to
    // the desktop.
    call << QStringLiteral("Quillmoor") << uint(0) << QString() << notice.title << notice.body << actions
         << hints << int(-1);
    QDBusPendingCall pending = bus_->asyncCall(call);
    // Without a link there is nothing to look up later, so the reply's id is not needed.
    if (!notice.link.isValid()) return;
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    QPointer<DesktopNotifier> self(this);
    const QUrl link = notice.link;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [self, link](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (!self || reply.isError()) return;
        self->links_.insert(reply.value(), link);
    });
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
    const auto it = links_.constFind(id);
    // The service's signals can also concern other programs' notices; an id without a stored link
    // is ignored.
    if (it == links_.constEnd()) return;
    // The entry stays after a click; only the closed signal removes it.
    if (action == kDefaultAction) Q_EMIT linkActivated(*it);
}

void DesktopNotifier::onClosed(uint id, uint) {
    links_.remove(id);
}

} // namespace qm
