// Sessions that went since the last poll become "Finished" or "Stopped" events; engines paused for a
// playback are resumed when the watcher stops; after a wake, paused and buffering sessions are primed.
#include "playback/PlayIntentWatcher.h"

#include <algorithm>

#include "core/ImdbIds.h"
#include "engine/EngineStatusClient.h"

namespace qm {

// A session without a key or an engine file gives no entry. The key is what sessionEnded() matches
// on, and the offset and duration kept here are what it later judges by.
std::optional<ActivityLog::Playing> PlayIntentWatcher::nowPlayingEntry(const PlaySession& session) const {
    if (!session.sessionKey) return std::nullopt;
    const auto name = sessionFileName(session);
    if (!name) return std::nullopt;
    ActivityLog::Playing entry;
    entry.session = *session.sessionKey;
    entry.title = session.title.value_or(QStringLiteral("A title"));
    entry.imdb = imdbId(*name);
    entry.player = playerName(session);
    entry.offsetMs = session.viewOffsetMs;
    entry.durationMs = session.durationMs;
    entry.direct = isDirectPlay(session);
    return entry;
}

// Compares the list stored in `activity_` with `current` by session key alone. An empty `current`
// ends every stored session, while one that moves to another title under the same key is not
// reported.
void PlayIntentWatcher::sessionEnded(const QList<ActivityLog::Playing>& current) {
    using Kind = ActivityLog::Event::Kind;
    const QList<ActivityLog::Playing> previous = activity_->nowPlaying();
    for (const ActivityLog::Playing& before : previous) {
        const bool stillPlaying =
            std::any_of(current.cbegin(), current.cend(),
                        [&](const ActivityLog::Playing& now) { return now.session == before.session; });
        if (stillPlaying) continue;
        Kind kind = Kind::Stopped;
        QString detail = QStringLiteral("Stopped on ") + before.player;
        if (before.offsetMs) {
            // The last stored position decides, since the session itself is gone: 5,400,000 of
            // 6,000,000 ms is 0.9 and counts as finished, 5,399,999 as stopped. An unknown or zero
            // duration skips the division and leaves the event Stopped, with the position in its
            // detail.
            const bool mostlySeen = before.durationMs && *before.durationMs >= 1 &&
                                    double(*before.offsetMs) / double(*before.durationMs) >= 0.9;
            if (mostlySeen) {
                kind = Kind::Finished;
                detail = QStringLiteral("Finished on ") + before.player;
            } else {
                detail += QStringLiteral(" at ") + formatDuration(*before.offsetMs);
            }
        }
        activity_->record(kind, before.title, detail, before.imdb);
    }
    // Replaced only after the loop, so that the next call compares with this poll.
    activity_->setNowPlaying(current);
}

// Static and given copies, so it can finish after the watcher has stopped or gone; `http` lives in
// the coroutine's own frame while both requests use its address.
QCoro::Task<void> PlayIntentWatcher::resumeEngines(std::optional<QUrl> movie, std::optional<QUrl> tv,
                                                   HttpClient http) {
    const auto moviePlayback = EngineStatusClient::appendingPath(movie, QStringLiteral("control/playback"));
    const auto tvPlayback = EngineStatusClient::appendingPath(tv, QStringLiteral("control/playback"));
    co_await EngineStatusClient::postPlayback(moviePlayback, false, &http);
    co_await EngineStatusClient::postPlayback(tvPlayback, false, &http);
}

QCoro::Task<void> PlayIntentWatcher::handleWake(CancelToken token) {
    QPointer<PlayIntentWatcher> self(this);
    const auto client = plexClient();
    if (!client) co_return;
    const auto movieURL = movieControlURL();
    if (!movieURL) co_return;
    QList<PlaySession> sessions;
    try {
        sessions = co_await client->sessions(token);
    } catch (...) {
        co_return;
    }
    // The watcher may have been destroyed during the wait, so `self` is tested before a member is
    // used again.
    if (!self || !self->alive()) co_return;
    sessions = co_await withFiles(std::move(sessions), *client, token);
    if (!self || !self->alive() || token.isCancelled()) co_return;

    PrewarmState films;
    PrewarmState series;
    for (const PlaySession& session : std::as_const(sessions)) {
        const auto name = sessionFileName(session);
        if (!name) continue;
        if (session.playerState != QLatin1String("paused") &&
            session.playerState != QLatin1String("buffering"))
            continue; // what plays is the session monitor's
        // Series names keep their path below the series folder, such as "Show/Season 1/e.mkv";
        // film names are a bare file name without a slash.
        const bool episode = name->contains(u'/');
        if (episode && takenByResolver(*name)) continue;
        PrewarmState& state = episode ? series : films;
        state.names.insert(*name);
        // 1,800,000 of 7,200,000 ms gives 0.25. A position of zero, at or past the end, or without
        // a duration adds no resume point, yet the name is still primed.
        if (session.viewOffsetMs && session.durationMs && *session.durationMs >= 1 &&
            *session.viewOffsetMs >= 1 && *session.viewOffsetMs < *session.durationMs)
            state.resume.insert(*name, double(*session.viewOffsetMs) / double(*session.durationMs));
    }
    const QSet<QString> all = films.names + series.names;
    if (all.isEmpty()) co_return;

    QStringList sorted(all.begin(), all.end());
    std::sort(sorted.begin(), sorted.end());
    const QString line = QStringLiteral("[intent] wake: re-priming ") + sorted.join(QStringLiteral(", "));
    // Address and client are taken before the first request waits, because the second request must
    // not depend on the watcher still being there.
    const auto tvURL = tvControlURL();
    HttpClient http = http_;
    co_await EngineStatusClient::prewarm(movieURL, std::move(films.names), std::move(films.resume), &http);
    co_await EngineStatusClient::prewarm(tvURL, std::move(series.names), std::move(series.resume), &http);
    if (self && self->alive()) log(line);
}

} // namespace qm
