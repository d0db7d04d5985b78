/*
 * Turns a Cinemeta series reply into a title with its list of episodes, and remembers the result
 * by series id. A lookup in the cache first tries its table, then runs a fetch, which downloads
 * the body, decodes it and converts each video, leaving out those that cannot be numbered. The
 * episodes stay in the reply's order; the query methods sort their own copies.
 */
#include "resolve/SeriesSkeleton.h"

#include "resolve/DateText.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/Clock.h"
#include "platform/Json.h"
#include "release/ReleaseDates.h"
#include "resolve/StremioResolver.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StremioUrls.h"

#include <QPointer>

namespace qm {

std::optional<QString> EpisodeMeta::releasedLabel() const {
    if (!released) return std::nullopt;
    const auto date = parseISODate(*released);
    if (!date) return std::nullopt;
    // The day is taken after conversion to local time, so it can differ from the one in the text:
    // 02:00 UTC on 2 March is still 1 March in New York.
    return mediumDateText(date->toLocalTime().date());
}

std::vector<int> SeriesSkeleton::seasons() const {
    // The set drops repeats and sorts: episodes of seasons 2, 1, 2 give {1, 2}.
    std::set<int> set;
    for (const auto& e : episodes)
        set.insert(e.season);
    return {set.begin(), set.end()};
}

std::vector<EpisodeMeta> SeriesSkeleton::episodesInSeason(int inSeason) const {
    std::vector<EpisodeMeta> out;
    std::copy_if(episodes.begin(), episodes.end(), std::back_inserter(out),
                 [inSeason](const EpisodeMeta& e) { return e.season == inSeason; });
    // Stable, so two entries with the same episode number keep the reply's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.episode < b.episode; });
    return out;
}

std::vector<EpisodeMeta> SeriesSkeleton::releasedEpisodes(const QDateTime& now) const {
    std::vector<EpisodeMeta> out;
    // Only a definite "unreleased" drops an episode; when isUnreleased gives no answer, the
    // episode stays in.
    for (const auto& e : episodes)
        if (isUnreleased(e.released, QString(), now) != std::optional<bool>(true)) out.push_back(e);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Season decides first, then episode: (1, 12) comes before (2, 1).
        return std::pair(a.season, a.episode) < std::pair(b.season, b.episode);
    });
    return out;
}

std::vector<EpisodeMeta> SeriesSkeleton::releasedEpisodes() const {
    return releasedEpisodes(Clock::shared().now());
}

std::optional<EpisodeMeta> SeriesSkeleton::makeEpisode(const CinemetaSeriesResp::Video& video,
                                                       const QString& seriesId) {
    if (!video.season || *video.season < 1) return std::nullopt; // season 0 holds the specials
    const auto number = video.episode ? video.episode : video.number;
    if (!number) return std::nullopt;
    // Numbers beyond the int range would wrap into another season or episode: not an episode.
    constexpr qint64 lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
    // The season needs no lower check, having passed the test for at least 1 above. The comparison
    // is made on the wide values, before the casts below could lose anything.
    if (*video.season > highest || *number < lowest || *number > highest) return std::nullopt;
    EpisodeMeta e;
    e.season = int(*video.season);
    e.episode = int(*number);
    // Without an id of its own the episode gets series:season:episode, so season 2, episode 3 of
    // "tt1" becomes "tt1:2:3".
    e.id = video.id.value_or(seriesId + QLatin1Char(':') + QString::number(e.season) + QLatin1Char(':') +
                             QString::number(e.episode));
    e.title = video.name    ? *video.name
              : video.title ? *video.title
                            : QStringLiteral("Episode ") + QString::number(e.episode);
    e.released = video.released ? video.released : video.firstAired;
    e.thumbnail = video.thumbnail;
    e.overview = video.overview ? video.overview : video.description;
    return e;
}

SeriesSkeleton SeriesSkeleton::fromReply(const QString& seriesId, const QByteArray& body) {
    using Error = StremioResolver::ResolveError;
    CinemetaSeriesResp reply;
    try {
        reply = CinemetaSeriesResp::decode(body);
    } catch (const json::JsonError&) {
        // Not Cinemeta's answer (a proxy's page, a cut-off reply): a failure, never "no such show".
        throw Error(Error::Case::metaNetworkError);
    }
    // A reply that decodes but carries no meta or no name gets its own error case, apart from the
    // network error above.
    if (!reply.meta || !reply.meta->name) throw Error(Error::Case::noMeta);
    const auto& meta = *reply.meta;
    SeriesSkeleton skeleton;
    skeleton.seriesId = seriesId;
    skeleton.title = *meta.name;
    skeleton.year = stremio::yearText(meta.year, meta.releaseInfo);
    skeleton.runtimeMinutes = StremioResolver::runtimeMinutes(meta.runtime);
    // A missing video list is no error: the skeleton then has its title and no episodes.
    if (meta.videos)
        for (const auto& video : *meta.videos)
            if (auto e = makeEpisode(video, seriesId)) skeleton.episodes.push_back(std::move(*e));
    return skeleton;
}

// The id, address and token are taken by value so that they live in the coroutine across the wait.
// The clock is only a reference and must outlive the task.
QCoro::Task<SeriesSkeleton> SeriesSkeleton::fetch(QString seriesId, QUrl base, Clock& clock,
                                                  CancelToken token) {
    const QByteArray body = co_await StremioResolver::fetchCinemeta(
        stremioUrls::meta(base, QStringLiteral("series"), seriesId), clock, token);
    co_return fromReply(seriesId, body);
}

QCoro::Task<SeriesSkeleton> SeriesSkeleton::fetch(QString seriesId, QUrl base, CancelToken token) {
    return fetch(std::move(seriesId), std::move(base), Clock::shared(), std::move(token));
}

} // namespace qm

namespace qm {

SeriesSkeletonCache& SeriesSkeletonCache::shared() {
    // Never deleted, so it remains usable while other static objects are being destroyed at exit.
    static SeriesSkeletonCache* cache = new SeriesSkeletonCache();
    return *cache;
}

QCoro::Task<SeriesSkeleton> SeriesSkeletonCache::skeleton(QString seriesId, Fetch fetch, CancelToken token) {
    // Returns a copy, since a later insert may move the table's entries.
    if (const auto it = entries_.constFind(seriesId); it != entries_.cend()) co_return SeriesSkeleton(*it);
    // Becomes null if the cache is destroyed during the fetch; the result is then still returned,
    // just not stored.
    QPointer<SeriesSkeletonCache> self(this);
    // The captures live in this closure and not in the coroutine's own frame, so the closure has
    // to stay alive until its task has finished.
    Fetch storing = [self, seriesId, fetch]() -> QCoro::Task<SeriesSkeleton> {
        SeriesSkeleton skeleton = co_await fetch();
        // Reached only when the fetch succeeds: an exception from it skips the insert, so a
        // failure is not remembered and a later lookup can ask again.
        if (self) self->entries_.insert(seriesId, skeleton);
        co_return skeleton;
    };
    co_return co_await inFlight_.run(seriesId, std::move(storing), std::move(token));
}

QCoro::Task<SeriesSkeleton> SeriesSkeletonCache::skeleton(QString seriesId, Clock& clock, CancelToken token) {
    Clock* timing = &clock;
    Fetch fetch = [seriesId, timing]() {
        // The base address is read when the fetch runs, not when the lookup is made. The caller's
        // token is not handed to this request; it goes to inFlight_.run with the lookup.
        return SeriesSkeleton::fetch(seriesId, resolveEndpoints::cinemetaBase(), *timing);
    };
    return skeleton(seriesId, std::move(fetch), std::move(token));
}

} // namespace qm
