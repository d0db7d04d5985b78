// Items Plex starts to play, or that a server activity touches: their engine files are prewarmed from
// the viewer's resume point, the played ones boosted, each file at most once per cooldown.
#include "playback/PlayIntentWatcher.h"

#include <algorithm>

#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "engine/EngineStatusClient.h"

namespace qm {

namespace {

// A set has no fixed order; sorting makes the same files give the same log text.
QString sortedList(const QSet<QString>& names) {
    QStringList list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return list.join(QStringLiteral(", "));
}

} // namespace

// Checks the guard before calling a member, since the watcher may be gone when the task runs.
QCoro::Task<void> PlayIntentWatcher::prewarmFrame(QPointer<PlayIntentWatcher> self, QSet<QString> keys,
                                                  QSet<QString> playing, CancelToken token) {
    if (!self || !self->alive()) co_return;
    co_await self->prewarmPlayed(std::move(keys), std::move(playing), std::move(token));
}

// Resolves the keys one after another into a film batch and a series batch, then sends each batch
// to its engine. The time is read once and names are stamped after the loop, so two keys for the
// same file in one frame do not block each other.
QCoro::Task<void> PlayIntentWatcher::prewarmPlayed(QSet<QString> keys, QSet<QString> playing,
                                                   CancelToken token) {
    QPointer<PlayIntentWatcher> self(this);
    const auto client = plexClient();
    if (!client) co_return;
    const auto movieURL = movieControlURL();
    if (!movieURL) co_return;
    const Millis at = now();
    PrewarmState films;
    PrewarmState series;

    for (const QString& key : std::as_const(keys)) {
        const std::optional<PlayedFile> played = co_await resolvePlayed(key, *client, at, token);
        if (!self || !self->alive() || token.isCancelled()) co_return;
        if (!played) continue;
        std::optional<double> fraction;
        // An offset of 1'200'000 in 6'000'000 ms gives 0.2, provided it is above the floor. At or
        // past the end there is no fraction, so the file is prewarmed without a resume point.
        if (played->file && played->viewOffset && played->duration && *played->duration >= 1 &&
            *played->viewOffset > kResumeFloorMs && *played->viewOffset < *played->duration)
            fraction = double(*played->viewOffset) / double(*played->duration);
        const bool episode = played->name.contains(u'/');
        PrewarmState& state = episode ? series : films;
        state.names.insert(played->name);
        if (fraction) state.resume.insert(played->name, *fraction);
        // Keys that came from an activity alone are prewarmed but not boosted.
        if (playing.contains(key)) state.boost.insert(played->name);
        if (episode) continue;
        // The 1080p companion of a 4K film is readied too, never boosted and never held by the cooldown.
        if (const auto companion = companionName(played->name);
            companion && !inSession.contains(*companion)) {
            films.names.insert(*companion);
            if (fraction) films.resume.insert(*companion, *fraction);
        }
    }

    const QSet<QString> all = films.names + series.names;
    if (all.isEmpty()) co_return;
    // Stamped before the requests go out, so a frame handled while they run already finds these
    // files on cooldown.
    for (const QString& name : all)
        recent_.insert(name, at);
    // Entries this old no longer block anything in shouldPrewarm(), so dropping them just keeps
    // the map small.
    recent_.removeIf([&](const auto& entry) { return at - entry.value() >= kCooldown; });

    // Built here because both batches are moved away below; it is logged once both sends are
    // through.
    QString line = QStringLiteral("[intent] prewarming ") + sortedList(all);
    const QSet<QString> resuming = QSet<QString>(films.resume.keyBegin(), films.resume.keyEnd()) +
                                   QSet<QString>(series.resume.keyBegin(), series.resume.keyEnd());
    if (!resuming.isEmpty()) line += QStringLiteral(" (resuming: ") + sortedList(resuming) + u')';
    const auto tvURL = tvControlURL();
    co_await sendPrewarm(movieURL, std::move(films));
    // The watcher may have gone while the film engine was asked (its requests outlive stop()).
    if (!self || !self->alive()) co_return;
    co_await sendPrewarm(tvURL, std::move(series));
    if (self && self->alive()) log(line);
}

// Turns a rating key into a file worth prewarming, or none. The name is judged before the request
// to save it, and again afterwards, because sessions and cooldowns may have changed during the
// wait.
QCoro::Task<std::optional<PlayIntentWatcher::PlayedFile>>
PlayIntentWatcher::resolvePlayed(QString ratingKey, PMSClient client, Millis at, CancelToken token) {
    QPointer<PlayIntentWatcher> self(this);
    // A name already known is judged before any request: a file in play or on cooldown costs nothing.
    if (const auto cached = fileCache_.constFind(ratingKey); cached != fileCache_.cend())
        if (!acceptPlayed(*cached, at)) co_return std::nullopt;

    std::optional<PMSClient::PlaybackItem> item;
    bool answered = false;
    try {
        item = co_await client.item(ratingKey, token);
        answered = true;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
    }
    if (!self || !self->alive()) co_return std::nullopt;

    const auto cached = fileCache_.constFind(ratingKey);
    if (!answered) {
        // A failed lookup is not remembered: the next signal for the item asks again.
        if (cached == fileCache_.cend() || !acceptPlayed(*cached, at)) co_return std::nullopt;
        co_return PlayedFile{*cached, std::nullopt, std::nullopt, std::nullopt};
    }
    QString name;
    if (cached != fileCache_.cend()) {
        name = *cached;
    } else {
        // An unknown item, or one outside the library folders, is cached as an empty name.
        // acceptPlayed() refuses that, so later signals for the key cost no request.
        name = item ? fileName(item->file).value_or(QString()) : QString();
        fileCache_.insert(ratingKey, name);
    }
    if (!acceptPlayed(name, at)) co_return std::nullopt;
    if (!item) co_return PlayedFile{name, std::nullopt, std::nullopt, std::nullopt};
    co_return PlayedFile{name, item->file, item->viewOffset, item->duration};
}

std::optional<QString> PlayIntentWatcher::acceptPlayed(const QString& name, Millis at) {
    // The order matters: the resolver is asked before the session and cooldown checks, and asking
    // may start it resolving the episode.
    if (name.isEmpty() || takenByResolver(name) || !shouldPrewarm(name, at)) return std::nullopt;
    return name;
}

bool PlayIntentWatcher::takenByResolver(const QString& name) {
    if (!name.contains(u'/') || !episodeResolver_) return false;
    const auto key = episodeKey(name);
    // True means the library title has no stream yet, so there is nothing to prewarm; that holds
    // even when the resolver starts no work for it now.
    return key && episodeResolver_->resolveIfNeeded(*key, false);
}

bool PlayIntentWatcher::shouldPrewarm(const QString& name, Millis at) const {
    if (inSession.contains(name)) return false;
    const auto stamped = recent_.constFind(name);
    // A file is free again at exactly kCooldown, the same limit at which prewarmPlayed() drops its
    // stamp.
    return stamped == recent_.cend() || at - *stamped >= kCooldown;
}

std::optional<QString> PlayIntentWatcher::companionName(const QString& name) const {
    if (!config_.companionVersions() || !store_) return std::nullopt;
    const auto id = imdbId(name);
    if (!id) return std::nullopt;
    const auto title = store_->titlesByImdb().constFind(*id);
    // When the file played is itself the alternate version the names match, and it must not become
    // its own companion.
    if (title == store_->titlesByImdb().cend() || !title->altVersion || title->altVersion->name == name)
        return std::nullopt;
    return title->altVersion->name;
}

QCoro::Task<void> PlayIntentWatcher::sendPrewarm(std::optional<QUrl> controlURL, PrewarmState state) {
    // An engine without a control URL is skipped; the other batch is not affected.
    if (!controlURL) co_return;
    HttpClient http = http_;
    // Both requests share one control URL and the local client copy, and the boost goes out after
    // the prewarm has finished.
    co_await EngineStatusClient::prewarm(controlURL, std::move(state.names), std::move(state.resume), &http);
    co_await EngineStatusClient::boost(controlURL, std::move(state.boost), &http);
}

} // namespace qm
