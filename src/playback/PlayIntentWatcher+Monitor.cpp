// The session monitor: while anything plays, the server's sessions every 10 s tell the engines what to
// boost or hold, log new sessions, prewarm the next episode and end the sessions that went.
#include "playback/PlayIntentWatcher.h"

#include <algorithm>

#include "catalog/CatalogStore.h"
#include "core/ImdbIds.h"
#include "engine/EngineStatusClient.h"

namespace qm {

namespace {

// "direct play", or how the server converts it ("hls (video transcode)").
QString deliveryText(const PMSClient::PlaySession& session, bool direct) {
    if (direct) return QStringLiteral("direct play");
    // Either part may be missing: a session that reports just a speed reads "transcode (video
    // transcode)".
    return session.transcodeProtocol.value_or(QStringLiteral("transcode")) + QStringLiteral(" (video ") +
           session.transcodeVideoDecision.value_or(QStringLiteral("transcode")) + u')';
}

// The arguments are taken by value so that they live in the coroutine's frame; `&http` points into
// that frame and stays valid until the request ends. The empty hash means no resume point is sent.
QCoro::Task<void> prewarmOne(std::optional<QUrl> controlURL, QString name, HttpClient http) {
    QSet<QString> names;
    names.insert(name);
    co_await EngineStatusClient::prewarm(std::move(controlURL), std::move(names), QHash<QString, double>(),
                                         &http);
}

} // namespace

// One run of the monitor: the engines are paused up front, then each round sleeps, fetches the
// sessions and passes them to handleSessions() or handleNoSessions(). A break leads to the closing
// steps after the loop, which release the engines. The watcher may be destroyed during an await,
// so `self` is tested again before it is used after one.
QCoro::Task<void> PlayIntentWatcher::monitorLoop(QPointer<PlayIntentWatcher> self, CancelToken token) {
    if (!self || !self->alive()) co_return;
    co_await self->setEnginesPaused(true);
    for (;;) {
        if (token.isCancelled() || !self || !self->alive()) break;
        Clock* clock = self->clock_;
        try {
            // The sleep comes first, so the first poll is one interval after the start. A
            // cancelled sleep falls through to the check below, which leaves the loop.
            co_await clock->sleep(kPollInterval, token);
        } catch (const Cancelled&) {
        }
        if (token.isCancelled() || !self || !self->alive()) break;
        const auto client = self->plexClient();
        if (!client) break;
        QList<PlaySession> sessions;
        try {
            sessions = co_await client->sessions(token);
        } catch (const Cancelled&) {
            break;
        } catch (...) {
            continue; // no answer: this poll changes nothing
        }
        if (!self || !self->alive()) co_return;
        if (sessions.isEmpty()) {
            const bool keepPolling = co_await self->handleNoSessions();
            if (!keepPolling || token.isCancelled()) break;
            continue;
        }
        sessions = co_await self->withFiles(std::move(sessions), *client, token);
        if (!self || !self->alive() || token.isCancelled()) break;
        co_await self->handleSessions(std::move(sessions));
    }

    // A monitor that stop() let go (or that a newer one replaced) leaves the watcher's state alone.
    if (!self || !self->alive() || !self->ownsMonitor(token)) co_return;
    // Read before the await, so that a different count afterwards shows a signal came in
    // meanwhile.
    const quint64 signalsSeen = self->playSignals_;
    co_await self->setEnginesPaused(false);
    if (!self || !self->alive() || !self->ownsMonitor(token)) co_return;
    self->monitorTask_.reset();
    // A play notice that came while the engines were being told is not lost: it starts the next monitor.
    if (self->playSignals_ != signalsSeen) self->notePlaySignal();
}

// The token identifies the run: after a newer monitor has taken over, the older one holds a
// different token and gets false, although a monitor is set.
bool PlayIntentWatcher::ownsMonitor(const CancelToken& token) const {
    return monitorTask_ && monitorTask_->token() == token;
}

// Fills in the file of sessions that came without one, from the cache by rating key or else by
// asking the server. A session whose lookup fails keeps no file, and the first loop of
// handleSessions() then passes over it.
QCoro::Task<QList<PMSClient::PlaySession>> PlayIntentWatcher::withFiles(QList<PlaySession> sessions,
                                                                        PMSClient client, CancelToken token) {
    QPointer<PlayIntentWatcher> self(this);
    for (PlaySession& session : sessions) {
        if (session.file || !session.ratingKey) continue;
        if (const auto known = sessionFiles_.constFind(*session.ratingKey); known != sessionFiles_.cend()) {
            session.file = *known;
            continue;
        }
        const QString key = *session.ratingKey;
        std::optional<PMSClient::PlaybackItem> item;
        try {
            item = co_await client.item(key, token);
        } catch (const Cancelled&) {
            // Passed on, so that a cancelled poll does not go on to ask for the remaining
            // sessions.
            throw;
        } catch (...) {
            // Unknown for this poll; the next one asks again.
        }
        if (!self || !self->alive()) co_return sessions;
        // An item the server does not have is not cached either, so the next poll asks for it
        // again.
        if (!item) continue;
        sessionFiles_.insert(key, item->file);
        session.file = item->file;
    }
    co_return sessions;
}

// Handles one poll that found sessions: sorts their files by engine and state, logs new sessions,
// reports the files that entered, then touches and boosts on both engines. State from the previous
// poll is compared before it is overwritten, so the order of the steps matters.
QCoro::Task<void> PlayIntentWatcher::handleSessions(QList<PlaySession> sessions) {
    QPointer<PlayIntentWatcher> self(this);
    // A listed session counts as a play signal, so polling goes on for kPlaySignalWindow after the
    // last one has gone.
    lastPlaySignal_ = now();
    co_await setEnginesPaused(true);
    if (!self || !self->alive()) co_return;

    QSet<QString> names;
    QSet<QString> keys;
    SessionBuckets films;
    SessionBuckets series;
    for (const PlaySession& session : std::as_const(sessions)) {
        const auto name = sessionFileName(session);
        if (!name) continue;
        logSessionStart(session);
        names.insert(*name);
        if (session.sessionKey) keys.insert(*session.sessionKey);
        // fileName() keeps folders just for files under "Library TV" and cuts films to their last
        // component, so a slash marks a series file.
        if (name->contains(u'/')) {
            prewarmNextEpisode(*name, session);
            classify(*name, session, series);
        } else {
            classify(*name, session, films);
        }
    }

    QList<ActivityLog::Playing> entries;
    for (const PlaySession& session : std::as_const(sessions))
        if (auto entry = nowPlayingEntry(session)) entries.append(std::move(*entry));
    sessionEnded(entries);

    // Keys missing from this poll are forgotten, which keeps the set small; a session that returns
    // under the same key is logged again.
    loggedSessions_.intersect(keys);
    // With a and b playing now and just a in the last poll, `entered` is b. The callback runs
    // before `inSession` is replaced, and it may destroy the watcher, hence the check after it.
    const QSet<QString> entered = names - inSession;
    if (!entered.isEmpty() && onWatching) {
        onWatching(entered);
        if (!self || !self->alive()) co_return;
    }
    inSession = names;
    QSet<QString> playingEpisodes;
    for (const QString& name : std::as_const(names))
        if (name.contains(u'/'))
            if (const auto key = episodeKey(name)) playingEpisodes.insert(*key);
    // An episode that is no longer playing loses its mark, so passing its midpoint in a later
    // viewing prewarms the next episode again.
    midpointFired_.intersect(playingEpisodes);

    const auto movieURL = movieControlURL();
    const auto tvURL = tvControlURL();
    co_await touchAndBoost(movieURL, films.paused, films.active);
    if (!self || !self->alive()) co_return;
    co_await touchAndBoost(tvURL, series.paused, series.active);
    if (!self || !self->alive()) co_return;

    const QSet<QString> behind = films.behind + series.behind;
    // The time is stamped just when a line is written, so a player that stays behind gives one
    // line per interval and not one per poll.
    if (behind.isEmpty() || within(lastBoostLog_, now(), kBehindLogInterval)) co_return;
    lastBoostLog_ = now();
    QStringList sorted(behind.begin(), behind.end());
    std::sort(sorted.begin(), sorted.end());
    log(QStringLiteral("[intent] player falling behind despite ahead-fill — ") +
        sorted.join(QStringLiteral(", ")));
}

// Clears what the last sessions left and answers whether to keep polling: true while the last play
// signal is recent, which gives a player that was announced but is not listed yet time to appear.
QCoro::Task<bool> PlayIntentWatcher::handleNoSessions() {
    QPointer<PlayIntentWatcher> self(this);
    inSession.clear();
    sessionEnded({});
    if (onPlaybackEnded) {
        // Emptied before the call, so it fires once, a new callback set from inside it is kept,
        // and the function being run stays alive even if the watcher does not.
        const auto ended = std::exchange(onPlaybackEnded, nullptr);
        ended();
        if (!self || !self->alive()) co_return false;
    }
    if (enginesPaused_) {
        co_await setEnginesPaused(false);
        if (!self || !self->alive()) co_return false;
    }
    co_return within(lastPlaySignal_, now(), kPlaySignalWindow);
}

// The buckets are sets of names, so a file paused in one session and playing in another lands in
// both `paused` and `active`.
void PlayIntentWatcher::classify(const QString& name, const PlaySession& session,
                                 SessionBuckets& buckets) const {
    if (session.playerState == QLatin1String("paused")) {
        buckets.paused.insert(name);
        return;
    }
    buckets.active.insert(name);
    // A speed of 0.8 is behind, 0.97 is not, and 0.8 while throttled is not, since the server is
    // then holding back by itself. An unreported throttle counts as not throttled. Without a
    // speed, buffering is the sign.
    const bool behind = session.transcodeSpeed
                            ? session.transcodeThrottled != true && *session.transcodeSpeed < 0.95
                            : session.playerState == QLatin1String("buffering");
    if (behind) buckets.behind.insert(name);
}

void PlayIntentWatcher::logSessionStart(const PlaySession& session) {
    // A session without a key could not be recognised at the next poll and would be logged again
    // and again, so it is left out.
    if (!session.sessionKey || loggedSessions_.contains(*session.sessionKey)) return;
    loggedSessions_.insert(*session.sessionKey);

    QStringList clientParts;
    if (session.playerProduct) clientParts.append(*session.playerProduct);
    if (session.playerTitle) clientParts.append(*session.playerTitle);
    QString client = clientParts.join(u'/');
    if (client.isEmpty()) client = QStringLiteral("unknown client");
    const QString delivery = deliveryText(session, isDirectPlay(session));
    const QString title = session.title.value_or(QStringLiteral("unknown title"));
    log(QStringLiteral("[intent] session: ") + title + QStringLiteral(" — ") + client + QStringLiteral(" [") +
        delivery + u']');

    QString detail = QStringLiteral("Started on ") + playerName(session);
    // An offset of 45'000 ms is left out as a start from the beginning; 90'000 ms is mentioned.
    if (session.viewOffsetMs && *session.viewOffsetMs > 60'000)
        detail += QStringLiteral(" from ") + formatDuration(*session.viewOffsetMs);
    // Must stay the same text as deliveryText() returns for direct play.
    if (delivery != QLatin1String("direct play"))
        detail += QStringLiteral(" · converted by Plex as it plays");
    const auto name = sessionFileName(session);
    activity_->record(ActivityLog::Event::Kind::Started, title, detail, name ? imdbId(*name) : std::nullopt);
}

// Readies the episode after one that is at least half watched, in one of three ways: a series
// marked on-demand goes through a resolving task, a next episode without a stream is given to the
// resolver, and one with a stream is prewarmed directly.
void PlayIntentWatcher::prewarmNextEpisode(const QString& name, const PlaySession& session) {
    if (!episodeResolver_) return;
    const auto key = episodeKey(name);
    if (!key) return;
    // 1'800'000 of 3'600'000 ms is 0.5 and goes on; a missing or zero duration leaves before the
    // division is made.
    if (!session.viewOffsetMs || !session.durationMs || *session.durationMs < 1 ||
        double(*session.viewOffsetMs) / double(*session.durationMs) < 0.5)
        return;
    if (midpointFired_.contains(*key)) return;
    // Marked before the lookup, so an attempt that finds nothing is not repeated at the following
    // polls.
    midpointFired_.insert(*key);

    bool onDemand = false;
    if (const auto parts = parseEpisodeKey(*key))
        if (const CatalogStore* catalog = episodeResolver_->catalogStore())
            onDemand = catalog->isOnDemandSeries(parts->seriesId);
    if (onDemand) {
        QPointer<PlayIntentWatcher> self(this);
        // Started rather than awaited, so that resolving does not hold up the touch and boost of
        // this poll.
        TaskHandle::start(
            [self, key = *key](CancelToken token) { return prewarmNextOnDemand(self, key, token); },
            running_);
        return;
    }

    const auto next = episodeResolver_->nextEpisode(*key);
    if (!next) return;
    const auto nextKey = episodeKey(next->name);
    if (next->url.isEmpty()) {
        if (nextKey) episodeResolver_->resolveIfNeeded(*nextKey, true);
        return;
    }
    log(QStringLiteral("[intent] prewarming next episode ") + nextKey.value_or(next->name));
    // Captures copies and no `this`, so the request does not depend on the watcher staying alive.
    TaskHandle::start([url = tvControlURL(), name = next->name,
                       http = http_](CancelToken) { return prewarmOne(url, name, http); },
                      running_);
}

QCoro::Task<void> PlayIntentWatcher::prewarmNextOnDemand(QPointer<PlayIntentWatcher> self, QString key,
                                                         CancelToken token) {
    if (!self || !self->alive()) co_return;
    // This copy keeps the resolver alive while it works, even if the watcher goes in the meantime.
    const std::shared_ptr<EpisodeOnDemand> resolver = self->episodeResolver_;
    const std::optional<LibraryTitle> next = co_await resolver->resolve(key);
    if (!next || !self || !self->alive() || token.isCancelled()) co_return;
    self->log(QStringLiteral("[intent] prewarming next episode ") +
              episodeKey(next->name).value_or(next->name));
    const auto tvURL = self->tvControlURL();
    const HttpClient http = self->http_;
    co_await prewarmOne(tvURL, next->name, http);
}

std::optional<QString> PlayIntentWatcher::sessionFileName(const PlaySession& session) const {
    return session.file ? fileName(*session.file) : std::nullopt;
}

QString PlayIntentWatcher::playerName(const PlaySession& session) {
    return session.playerTitle.value_or(session.playerProduct.value_or(QStringLiteral("a Plex player")));
}

// Judged by what is absent: a session that carries just a video decision still counts as direct
// play.
bool PlayIntentWatcher::isDirectPlay(const PlaySession& session) {
    return !session.transcodeSpeed && !session.transcodeProtocol;
}

// Under the data folder, "Library TV/Show/S01/e1.mkv" gives "Show/S01/e1.mkv" and
// "Library/Film/film.mkv" gives "film.mkv". A path elsewhere, or one of the two folders itself,
// gives none.
std::optional<QString> PlayIntentWatcher::fileName(const QString& path) const {
    const QString series = dataFolder_ + QStringLiteral("/Library TV/");
    if (path.startsWith(series)) {
        const QString rest = path.mid(series.size());
        return rest.isEmpty() ? std::nullopt : std::optional<QString>(rest);
    }
    const QString films = dataFolder_ + QStringLiteral("/Library/");
    if (!path.startsWith(films) || path.size() == films.size()) return std::nullopt;
    const QString last = PMSClient::lastPathComponent(path.mid(films.size()));
    return last.isEmpty() ? std::nullopt : std::optional<QString>(last);
}

QCoro::Task<void> PlayIntentWatcher::touchAndBoost(std::optional<QUrl> controlURL, QSet<QString> touch,
                                                   QSet<QString> boost) {
    // A copy in this coroutine's frame: both requests use it, and after the first await nothing
    // here touches the watcher again.
    HttpClient http = http_;
    co_await EngineStatusClient::touch(controlURL, std::move(touch), &http);
    co_await EngineStatusClient::boost(controlURL, std::move(boost), &http);
}

} // namespace qm
