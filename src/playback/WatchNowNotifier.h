#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/NotificationSystem.h"

namespace qm {

// The notices of watch-now jobs: "Couldn't prepare …" when a job fails, "Ready in Plex" with the item's
// link when one is ready. Leave to show notices is asked once, with the first notice; whatever the answer,
// the notice is handed over. Clicking a notice that carries a link opens it in the browser (http and
// https only). Failures of the centre are not reported: a notice is a courtesy. Main thread only.
class WatchNowNotifier : public QObject {
    Q_OBJECT
  public:
    WatchNowNotifier(NotificationSystem& centre, std::function<void(const QUrl&)> openInBrowser,
                     QObject* parent = nullptr);

    bool authorizationRequested() const { return authorizationRequested_; }

    // Waits until the notice is handed over (the first one also for the answer on leave).
    QCoro::Task<void> notifyFailed(QString title, QString message);
    QCoro::Task<void> notifyReady(QString title, std::optional<QUrl> link);

  private:
    QCoro::Task<void> post(NotificationSystem::Request request);
    void activated(const QUrl& link);

    QPointer<NotificationSystem> centre_;
    std::function<void(const QUrl&)> openInBrowser_;
    bool authorizationRequested_ = false;
};

} // namespace qm
