/*
 * Posts a desktop notice for a watch-now job that failed or is ready. Both kinds are built as a
 * request and go through one path, which asks for leave before the first notice and then hands the
 * request to the centre. A click comes back as a signal and opens the link if it is a web address.
 * The centre is held weakly, since it may go away while a notice waits.
 */
#include "playback/WatchNowNotifier.h"

#include <QUuid>

#include "platform/WebUrl.h"

namespace qm {

namespace {

// Every notice is new: none replaces an earlier one of the same title.
QString identifier(const QString& kind) {
    return QStringLiteral("watchnow-") + kind + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

WatchNowNotifier::WatchNowNotifier(NotificationSystem& centre, std::function<void(const QUrl&)> openInBrowser,
                                   QObject* parent)
    : QObject(parent), centre_(&centre), openInBrowser_(std::move(openInBrowser)) {
    connect(&centre, &NotificationSystem::activated, this, &WatchNowNotifier::activated);
}

QCoro::Task<void> WatchNowNotifier::notifyFailed(QString title, QString message) {
    NotificationSystem::Request request;
    request.identifier = identifier(QStringLiteral("failed"));
    request.title = QStringLiteral("Couldn't prepare ") + title;
    request.body = std::move(message);
    co_await post(std::move(request));
}

QCoro::Task<void> WatchNowNotifier::notifyReady(QString title, std::optional<QUrl> link) {
    NotificationSystem::Request request;
    request.identifier = identifier(QStringLiteral("ready"));
    request.title = QStringLiteral("Ready in Plex");
    request.body = title + QStringLiteral(" is ready to watch.");
    request.sound = true;
    // A ready job may have no link, as when Plex's identity could not be read; the notice is
    // posted all the same.
    if (link) request.link = *link;
    co_await post(std::move(request));
}

QCoro::Task<void> WatchNowNotifier::post(NotificationSystem::Request request) {
    QPointer<WatchNowNotifier> self(this);
    if (!centre_) co_return;
    if (!authorizationRequested_) {
        // Set before the wait, so a second notice posted while the question is still open does not
        // ask again.
        authorizationRequested_ = true;
        // The answer changes nothing here: a refused notice is the desktop's to drop.
        try {
            co_await centre_->requestAuthorization();
        } catch (const std::exception&) {
        }
        // self is tested first, because centre_ is a member and cannot be read once this object is
        // gone.
        if (!self || !centre_) co_return;
    }
    try {
        co_await centre_->add(std::move(request));
    } catch (const std::exception&) {
    }
}

void WatchNowNotifier::activated(const QUrl& link) {
    if (openInBrowser_ && isWebUrl(link.toString())) openInBrowser_(link);
}

} // namespace qm
