/*
 * Asks logind to block idle sleep and ties the grant to a Hold's lifetime. hold() returns at once
 * with an inactive Hold; the asynchronous reply later places the file descriptor in the state that
 * the Hold shares with the reply handler, and destroying the Hold closes it.
 */
#include "platform/desktop/IdleSleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>

#include "platform/desktop/DBusAvailability.h"

Q_DECLARE_LOGGING_CATEGORY(lcDesktop)

namespace qm {

// logind keeps the inhibition while any copy of the file descriptor it handed out stays open.
struct IdleSleepInhibitor::Hold::State {
    bool released = false;
    QDBusUnixFileDescriptor fd;
};

IdleSleepInhibitor::Hold::Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}

IdleSleepInhibitor::Hold::~Hold() {
    state_->released = true;
    state_->fd = QDBusUnixFileDescriptor(); // closes our copy: the inhibition ends
}

bool IdleSleepInhibitor::Hold::isActive() const {
    return state_->fd.isValid();
}

IdleSleepInhibitor::IdleSleepInhibitor() : IdleSleepInhibitor(desktop::systemBus()) {}

IdleSleepInhibitor::IdleSleepInhibitor(std::optional<QDBusConnection> bus) : bus_(std::move(bus)) {
    if (bus_ && !bus_->isConnected()) bus_.reset();
}

// The result is never null: without a bus, or when logind refuses, the caller gets a Hold that
// stays inactive.
std::unique_ptr<IdleSleepInhibitor::Hold> IdleSleepInhibitor::hold(const QString& why) {
    auto state = std::make_shared<Hold::State>();
    std::unique_ptr<Hold> hold(new Hold(state));
    if (!bus_) return hold;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Quillmoor") << why << QStringLiteral("block");
    // The watcher has no parent, so the reply is still handled if the inhibitor goes first; the
    // handler deletes it.
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call));
    // Weak, so that a pending call does not keep the state alive once its Hold is gone.
    std::weak_ptr<Hold::State> weak = state;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [weak](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                         if (reply.isError()) {
                             qCInfo(lcDesktop) << "idle sleep not inhibited:" << reply.error().message();
                             return;
                         }
                         auto s = weak.lock();
                         if (!s || s->released)
                             return; // released before logind answered: the reply's copy closes here
                         // From here isActive() is true. The state's copy keeps the descriptor
                         // open after the reply and its own copy are destroyed.
                         s->fd = reply.value();
                     });
    return hold;
}

} // namespace qm
