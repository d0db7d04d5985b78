/*
 * Gives the watcher its life cycle and the control flow its other parts hang on. start() makes a
 * fresh cancellation token and runs two tasks under it, the connection loop and a single look at
 * the current sessions; a wake adds a task that primes again. Play signals, from that look or from
 * notification frames, start one session monitor at a time. The paused state is held in
 * `enginesPaused_` and told to both engines; stop() undoes it, drops the handles and cancels the
 * token, after which start() may be called again.
 */
#include "playback/PlayIntentWatcher.h"

#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "platform/SystemWake.h"
#include "playback/WebNotificationSocket.h"

namespace qm {

// `setup.config` must be set, as it is dereferenced at once. Members are initialised in the order
// the class declares them: `clock_` comes before `requestClock_`, which falls back on it, and both
// come before `http_`, which is built with the latter.
PlayIntentWatcher::PlayIntentWatcher(Setup setup, QObject* parent)
    : QObject(parent), config_(*setup.config), store_(setup.store), log_(std::move(setup.log)),
      episodeResolver_(std::move(setup.episodeResolver)),
      clock_(setup.clock ? setup.clock : &Clock::shared()),
      requestClock_(setup.requestClock ? setup.requestClock : clock_), http_(nullptr, requestClock_),
      dataFolder_(setup.dataFolder.isEmpty() ? appSupportFolder() : setup.dataFolder),
      activity_(setup.activity ? setup.activity : &ActivityLog::shared()),
      wake_(setup.wake ? setup.wake : &SystemWake::shared()),
      openSocket_(setup.openSocket ? std::move(setup.openSocket) : WebNotificationSocket::open) {
    // "/data//" becomes "/data", while a lone "/" is kept.
    while (dataFolder_.endsWith(u'/') && dataFolder_.size() > 1)
        dataFolder_.chop(1);
}

PlayIntentWatcher::~PlayIntentWatcher() {
    // Tasks resumed by the cancellations below see dying_ and leave without touching the watcher.
    dying_ = true;
    QObject::disconnect(wakeObserver_);
    if (enginesPaused_) setPlaybackActive(false);
    if (auto task = std::exchange(task_, std::nullopt)) task->cancel();
    if (auto monitor = std::exchange(monitorTask_, std::nullopt)) monitor->cancel();
    if (auto socket = std::exchange(socket_, nullptr)) socket->cancel(kGoingAway);
    running_.cancel();
}

PlayIntentFactory PlayIntentWatcher::factory(ResolverFactory makeResolver,
                                             NotificationSocketFactory openSocket) {
    // The watcher keeps pointers and references into the supervisor, to its settings, library and
    // clock, so the supervisor must outlive it. With no request clock set, deadlines run on the
    // supervisor's clock too.
    return [makeResolver, openSocket](EngineSupervisor& supervisor) -> std::unique_ptr<PlayIntentWatching> {
        Setup setup;
        setup.config = &supervisor.config();
        setup.store = &supervisor.store();
        setup.log = supervisor.logSink();
        if (makeResolver) setup.episodeResolver = makeResolver(supervisor);
        setup.clock = &supervisor.clock();
        setup.dataFolder = supervisor.dataFolder();
        setup.openSocket = openSocket;
        return std::make_unique<PlayIntentWatcher>(std::move(setup));
    };
}

// ---- life

void PlayIntentWatcher::start() {
    if (task_) return;
    // stop() leaves the old token cancelled, and connectionLoop() would leave at once under it.
    running_ = CancelToken();
    QPointer<PlayIntentWatcher> self(this);
    task_ = TaskHandle::start([self](CancelToken token) { return connectionLoop(self, std::move(token)); },
                              running_);
    // Finds playback that began before the socket was open, for which no notice may come.
    TaskHandle::start([self](CancelToken token) { return checkInitialSessions(self, std::move(token)); },
                      running_);
    wakeObserver_ = QObject::connect(wake_, &SystemWake::woke, this, &PlayIntentWatcher::didWake);
}

void PlayIntentWatcher::stop() {
    // Each handle is let go before its task is cancelled: a task resumed by the cancellation sees that it
    // is no longer the current one.
    if (auto task = std::exchange(task_, std::nullopt)) task->cancel();
    if (auto monitor = std::exchange(monitorTask_, std::nullopt)) monitor->cancel();
    if (enginesPaused_) {
        // Cleared before the engines are told, so that a setEnginesPaused(true) still waiting on
        // the film engine sees the change and does not pause the series engine afterwards.
        enginesPaused_ = false;
        setPlaybackActive(false);
        // Started without `running_`, which is cancelled below, and with copies in place of the
        // watcher, so the resume requests do not depend on either.
        TaskHandle::start([movie = movieControlURL(), tv = tvControlURL(), http = http_](CancelToken) {
            return resumeEngines(movie, tv, http);
        });
    }
    if (auto socket = std::exchange(socket_, nullptr)) socket->cancel(kGoingAway);
    recent_.clear();
    inSession.clear();
    midpointFired_.clear();
    if (wakeObserver_) {
        QObject::disconnect(wakeObserver_);
        wakeObserver_ = {};
    }
    // Reaches the tasks whose handles are not kept, such as the initial session check, wakes and
    // frame prewarms.
    running_.cancel();
}

QCoro::Task<void> PlayIntentWatcher::checkInitialSessions(QPointer<PlayIntentWatcher> self,
                                                          CancelToken token) {
    if (!self || !self->alive()) co_return;
    const auto client = self->plexClient();
    if (!client) co_return;
    QList<PlaySession> sessions;
    try {
        sessions = co_await client->sessions(token);
    } catch (...) {
        co_return; // a failure (or the stop) waits for the next play notice
    }
    if (!self || !self->alive() || token.isCancelled()) co_return;
    if (!sessions.isEmpty()) self->notePlaySignal();
}

void PlayIntentWatcher::notePlaySignal() {
    lastPlaySignal_ = now();
    ++playSignals_;
    // While a monitor runs, a signal only renews the time and the count; a second monitor would
    // poll the same sessions twice.
    if (monitorTask_) return;
    QPointer<PlayIntentWatcher> self(this);
    monitorTask_ = TaskHandle::start(
        [self](CancelToken token) { return monitorLoop(self, std::move(token)); }, running_);
}

void PlayIntentWatcher::didWake() {
    QPointer<PlayIntentWatcher> self(this);
    TaskHandle::start([self](CancelToken token) { return rePrime(self, std::move(token)); }, running_);
}

QCoro::Task<void> PlayIntentWatcher::rePrime(QPointer<PlayIntentWatcher> self, CancelToken token) {
    if (!self || !self->alive()) co_return;
    // The connection ends and the loop reconnects after its wait; the field keeps the socket.
    if (self->socket_) self->socket_->cancel(kGoingAway);
    co_await self->handleWake(std::move(token));
}

QCoro::Task<void> PlayIntentWatcher::setEnginesPaused(bool active) {
    QPointer<PlayIntentWatcher> self(this);
    // Set before the first wait, as the check after the film engine's request compares against it
    // to notice a newer call.
    enginesPaused_ = active;
    setPlaybackActive(active);
    const auto movie =
        EngineStatusClient::appendingPath(movieControlURL(), QStringLiteral("control/playback"));
    const auto tv = EngineStatusClient::appendingPath(tvControlURL(), QStringLiteral("control/playback"));
    HttpClient http = http_;
    co_await EngineStatusClient::postPlayback(movie, active, &http);
    // A stop (or a later call) while the film engine was told has already sent the series engine the
    // newer word; this older one would undo it.
    if (self && self->alive() && enginesPaused_ != active) co_return;
    co_await EngineStatusClient::postPlayback(tv, active, &http);
}

// ---- shared helpers

bool PlayIntentWatcher::within(const std::optional<Millis>& since, Millis at, Millis limit) {
    // A missing earlier time counts as outside the limit. The limit itself is inside: with 60,000
    // ms, a gap of 60,000 passes and 60,001 does not.
    return since && at - *since <= limit;
}

std::optional<QUrl> PlayIntentWatcher::movieControlURL() const {
    return config_.movieControlURL();
}

std::optional<QUrl> PlayIntentWatcher::tvControlURL() const {
    return config_.tvControlURL();
}

std::optional<PMSClient> PlayIntentWatcher::plexClient() const {
    return pmsClient(config_, requestClock_);
}

void PlayIntentWatcher::log(const QString& line) const {
    // The log sink is optional in Setup; without one the line is dropped.
    if (log_) log_(line);
}

} // namespace qm
