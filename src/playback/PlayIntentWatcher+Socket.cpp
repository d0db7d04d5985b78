// The Plex notification websocket: the connection loop with its back-off, one connection's handshake,
// reading and keep-alive, and the frames turned into play signals, prewarms and the timeline stamp.
#include "playback/PlayIntentWatcher.h"

#include <QUrlQuery>

#include "core/AppConfig.h"
#include "platform/Json.h"
#include "playback/NotificationEnvelope.h"

namespace qm {

std::optional<QUrl> PlayIntentWatcher::websocketURL(const AppConfig& config) {
    QUrl url(config.pmsURLString(), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPath(QStringLiteral("/:/websockets/notifications"));
    QUrlQuery query;
    // Encoded first, so that a '&' or '+' in the token stays part of its value and does not split
    // or alter the query.
    query.addQueryItem(QStringLiteral("X-Plex-Token"),
                       QString::fromLatin1(QUrl::toPercentEncoding(config.pmsToken())));
    url.setQuery(query);
    url.setFragment(QString());
    if (!url.isValid()) return std::nullopt;
    return url;
}

// Two missing addresses count as equal, so the token alone then decides.
bool PlayIntentWatcher::connectionTargetChanged(const Target& a, const Target& b) {
    if (a.first.has_value() != b.first.has_value()) return true;
    if (a.first && *a.first != *b.first) return true;
    return a.second != b.second;
}

// Static with a weak pointer, so the loop does not keep the watcher alive; `self` is tested again
// after each wait. When connect() returns at once for want of an address or token, the loop still
// waits and tries again, which picks up settings entered later.
QCoro::Task<void> PlayIntentWatcher::connectionLoop(QPointer<PlayIntentWatcher> self, CancelToken token) {
    while (self && self->alive() && !token.isCancelled()) {
        co_await self->connect(token);
        if (!self || !self->alive() || token.isCancelled()) co_return;
        Clock* clock = self->clock_;
        try {
            co_await clock->sleep(std::max(self->backoff_, Millis(0)), token);
        } catch (const Cancelled&) {
        }
        if (!self || !self->alive()) co_return;
        // Doubled after the wait, so failed attempts are followed by waits of 1, 2, 4, 8, 16 and
        // then 30 s. connect() sets it back to 1 s when a message arrives, so a server that
        // accepts and closes without sending one still meets growing waits.
        self->backoff_ = std::min(self->backoff_ * 2, kMaxBackoff);
    }
}

QCoro::Task<void> PlayIntentWatcher::connect(CancelToken token) {
    QPointer<PlayIntentWatcher> self(this);
    const auto url = websocketURL(config_);
    if (!url) co_return;
    const QString plexToken = config_.pmsToken();
    if (plexToken.isEmpty()) co_return;

    QNetworkRequest request(*url);
    request.setTransferTimeout(int(kHandshakeTimeout.count()));
    request.setRawHeader("X-Plex-Product", "Quillmoor");
    request.setRawHeader("X-Plex-Client-Identifier", config_.clientIdentifier().toUtf8());
    request.setRawHeader("X-Plex-Token", plexToken.toUtf8());
    const std::shared_ptr<NotificationSocket> socket = openSocket_(request);
    socket_ = socket;
    // Kept for heartbeat(), which closes the connection once the settings no longer match it.
    connectedTo_ = {url, plexToken};
    socket->resume();
    // Opening counts as the first sign of life; otherwise heartbeat() would judge the new socket
    // by a missing or old time.
    lastFrame_ = now();
    const TaskHandle keepAlive = TaskHandle::start(
        [self, socket](CancelToken heartbeatToken) {
            return heartbeat(self, socket, std::move(heartbeatToken));
        },
        token);

    try {
        for (;;) {
            const Message message = co_await socket->receive(token);
            if (!self || !self->alive()) co_return;
            backoff_ = kFirstBackoff;
            lastFrame_ = now();
            handleFrame(message);
        }
    } catch (const NotificationSocket::Closed&) {
    } catch (const Cancelled&) {
        if (self && self->alive()) finishConnection(socket, keepAlive);
        // Passed on after the cleanup so that connectionLoop() ends with it, whereas a closed
        // socket returns normally and leads to a reconnect.
        throw;
    }
    if (self && self->alive()) finishConnection(socket, keepAlive);
}

QCoro::Task<void> PlayIntentWatcher::heartbeat(QPointer<PlayIntentWatcher> self,
                                               std::shared_ptr<NotificationSocket> socket,
                                               CancelToken token) {
    for (;;) {
        if (!self || !self->alive()) co_return;
        Clock* clock = self->clock_;
        try {
            co_await clock->sleep(kKeepAliveTick, token);
        } catch (const Cancelled&) {
        }
        if (token.isCancelled() || !self || !self->alive()) co_return;
        if (self->socket_ != socket) co_return;
        const Target target{websocketURL(self->config_), self->config_.pmsToken()};
        // Ticks come 25 s apart and exactly 60 s still passes, so a connection silent from the
        // start is kept at 25 and 50 s and closed at 75 s. Closing is enough: the read in
        // connect() ends and the loop reconnects with the current settings.
        if (connectionTargetChanged(self->connectedTo_, target) ||
            !within(self->lastFrame_, self->now(), kSilenceLimit)) {
            socket->cancel(kGoingAway);
            co_return;
        }
        // The answer comes back through the event loop, and only for the socket it went out on.
        std::weak_ptr<NotificationSocket> sentOn = socket;
        socket->sendPing([self, sentOn](std::optional<QString> error) {
            if (!self) return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, sentOn, error] {
                    if (self && self->alive()) self->pongReceived(error, sentOn.lock());
                },
                Qt::QueuedConnection);
        });
    }
}

void PlayIntentWatcher::pongReceived(const std::optional<QString>& error,
                                     const std::shared_ptr<NotificationSocket>& socket) {
    // The socket may have been released or replaced while the ping was out; a late answer must
    // neither close nor refresh a newer connection.
    if (!socket || socket_ != socket) return;
    if (error) {
        socket->cancel(kGoingAway);
    } else {
        lastFrame_ = now();
    }
}

void PlayIntentWatcher::finishConnection(const std::shared_ptr<NotificationSocket>& socket,
                                         const TaskHandle& keepAlive) {
    keepAlive.cancel();
    socket->cancel(kGoingAway);
    // stop() may already have emptied the field, and a restart may have put a newer socket there,
    // which must stay.
    if (socket_ == socket) socket_ = nullptr;
}

void PlayIntentWatcher::handleFrame(const Message& message) {
    NotificationEnvelope envelope;
    try {
        envelope = NotificationEnvelope::decode(message.bytes);
    } catch (const json::JsonError&) {
        return; // not a notice: the connection stays open
    }
    if (envelope.timelineEntries > 0) lastTimelineEvent = clock_->now();

    QSet<QString> all;
    QSet<QString> playing;
    for (const auto& entry : std::as_const(envelope.playing)) {
        if (!entry.state ||
            (*entry.state != QLatin1String("playing") && *entry.state != QLatin1String("buffering")))
            continue;
        // Noted before the key is looked at, so a play notice without a usable key still starts
        // the session monitor.
        notePlaySignal();
        if (!entry.key) continue;
        if (const auto key = ratingKey(*entry.key)) {
            all.insert(*key);
            playing.insert(*key);
        }
    }
    // Activity keys join `all` but not `playing`, and they give no play signal, so they do not
    // start the monitor.
    for (const QString& itemKey : std::as_const(envelope.activityKeys))
        if (const auto key = ratingKey(itemKey)) all.insert(*key);
    if (all.isEmpty()) return;

    QPointer<PlayIntentWatcher> self(this);
    // Run as its own task so that reading goes on while the prewarm waits.
    TaskHandle::start([self, all, playing](
                          CancelToken token) { return prewarmFrame(self, all, playing, std::move(token)); },
                      running_);
}

} // namespace qm
