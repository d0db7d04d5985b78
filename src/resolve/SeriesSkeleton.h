#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

#include "platform/Cancel.h"
#include "resolve/StremioReplies.h"

namespace qm {

class Clock;

// One episode of a show.
struct EpisodeMeta {
    QString id; // Cinemeta's video id, else "<show>:<season>:<episode>"
    int season = 1;
    int episode = 0;
    QString title;
    std::optional<QString> released; // ISO-8601 text as the reply gave it
    std::optional<QString> thumbnail;
    std::optional<QString> overview;

    // The release date as an abbreviated date in the user's locale and time zone.
    std::optional<QString> releasedLabel() const;

    friend bool operator==(const EpisodeMeta&, const EpisodeMeta&) = default;
};

// The program's picture of one show, read from its Cinemeta series meta.
struct SeriesSkeleton {
    using CinemetaSeriesResp = stremio::CinemetaSeriesResp;

    QString seriesId;
    QString title;
    QString year;
    std::vector<EpisodeMeta> episodes; // reply order, not sorted or de-duplicated
    std::optional<int> runtimeMinutes;

    // Distinct seasons, ascending.
    std::vector<int> seasons() const;
    // The season's episodes by episode number (reply order among equal numbers).
    std::vector<EpisodeMeta> episodesInSeason(int season) const;
    // Episodes that are out (or have no readable date), by season then episode.
    std::vector<EpisodeMeta> releasedEpisodes(const QDateTime& now) const;
    std::vector<EpisodeMeta> releasedEpisodes() const;

    // Reads base/meta/series/<id>.json. Throws StremioResolver::ResolveError: noMeta for an unknown show,
    // an unreadable reply, or one without meta or name; metaNetworkError after the request's one retry.
    static QCoro::Task<SeriesSkeleton> fetch(QString seriesId, QUrl base, CancelToken token = CancelToken());
    static QCoro::Task<SeriesSkeleton> fetch(QString seriesId, QUrl base, Clock& clock,
                                             CancelToken token = CancelToken());
    // Builds the skeleton from a reply body (the part of fetch after the network).
    static SeriesSkeleton fromReply(const QString& seriesId, const QByteArray& body);
    // One video as an episode; nothing without a season of 1 or more, or without an episode number.
    static std::optional<EpisodeMeta> makeEpisode(const CinemetaSeriesResp::Video& video,
                                                  const QString& seriesId);
};

} // namespace qm

#include <QHash>
#include <QObject>

#include <functional>

#include "platform/Tasks.h"

namespace qm {

// Skeletons fetched so far, by show id, shared by the episode picker, watch-now, the quality re-pick and
// the on-demand resolver. Concurrent requests for one id share one fetch; a fetched skeleton is kept
// for the life of the process; a failed fetch leaves no trace. Main thread only.
class SeriesSkeletonCache : public QObject {
    Q_OBJECT
  public:
    using Fetch = std::function<QCoro::Task<SeriesSkeleton>()>;

    static SeriesSkeletonCache& shared();

    // The cached skeleton, else the running fetch's result, else a new fetch with `fetch` (whose errors
    // reach every waiter). A caller's token ends only that caller's wait.
    QCoro::Task<SeriesSkeleton> skeleton(QString seriesId, Fetch fetch, CancelToken token = CancelToken());
    // The same with the Cinemeta fetch, timed on `clock`. The fetch may serve other waiters too, so it runs
    // to its end whatever becomes of this caller.
    QCoro::Task<SeriesSkeleton> skeleton(QString seriesId, Clock& clock, CancelToken token = CancelToken());

    bool contains(const QString& seriesId) const { return entries_.contains(seriesId); }

  private:
    QHash<QString, SeriesSkeleton> entries_;
    InFlight<QString, SeriesSkeleton> inFlight_;
};

} // namespace qm
