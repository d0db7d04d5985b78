#pragma once

#include "platform/NotificationSystem.h"
#include "platform/desktop/DesktopNotifier.h"

namespace qm {

// The notification centre on the desktop's notification service (DesktopNotifier). The service asks the
// user nothing, so leave is granted whenever it can be reached; a notice with a link offers it as its
// default action, and clicking it comes back as activated(). Install it as NotificationSystem::shared()
// where the program starts.
class DesktopNotificationSystem final : public NotificationSystem {
    Q_OBJECT
  public:
    // On the user's session bus.
    explicit DesktopNotificationSystem(QObject* parent = nullptr);
    // On a notifier of the caller's (tests give one on a private bus).
    explicit DesktopNotificationSystem(DesktopNotifier* notifier, QObject* parent = nullptr);

    QCoro::Task<bool> requestAuthorization() override;
    QCoro::Task<void> add(Request request) override;

  private:
    DesktopNotifier* notifier_;
};

} // namespace qm
