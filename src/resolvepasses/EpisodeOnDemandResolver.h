#pragma once

#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/LibraryTitle.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEnvironment.h"

namespace qm {

class AppConfig;
class CatalogStore;
class LibraryStore;
class PickHistory;
class SeriesSkeletonCache;

// Resolves library episodes that have an entry but no stream yet, one at a time, when somebody is about
// to watch them: the play-intent watcher asks when Plex is about to play such an episode, and for the
// episode after one that is half watched. A resolved episode is stored in the library, marked vetted in
// the catalog store and handed to the engines (applyLibrary); one without a playable source is marked
// failed, so the catalog store's cool-down keeps it from being tried again at once. While a resolve
// runs, the series engine is told to expect the file.
//
// One per process, made by the engine supervisor on first use (EngineSupervisor::episodeResolver) and
// shared with the watcher; always made with std::make_shared. Main thread. Its tasks hold it weakly
// and end when it goes.
class EpisodeOnDemandResolver : public std::enable_shared_from_this<EpisodeOnDemandResolver> {
  public:
    struct Setup {
        AppConfig* config = nullptr;   // required: addon, preference, allowTS, the series engine's address
        LibraryStore* store = nullptr; // required
        std::function<CatalogStore*()> catalogStore; // the catalog store while there is one
        std::function<void()> applyLibrary;          // after a resolved episode was stored
        std::function<void(const QString&)> log;     // the supervisor's log
        // Clock, resolve cache, provider health and registry and the resolvers' log; its token is unused
        // (each resolve has a token of its own, ended with this object).
        // The series engine is told on this clock too.
        ResolveEnvironment env;
        SeriesSkeletonCache* skeletons = nullptr; // SeriesSkeletonCache::shared()
        PickHistory* picks = nullptr;             // PickHistory::shared()
    };

    static constexpr qint64 kExpectSeconds = 120;
    static constexpr Millis kRetryPause{3000};

    explicit EpisodeOnDemandResolver(Setup setup);
    ~EpisodeOnDemandResolver();
    EpisodeOnDemandResolver(const EpisodeOnDemandResolver&) = delete;
    EpisodeOnDemandResolver& operator=(const EpisodeOnDemandResolver&) = delete;

    // Takes a request for an episode key ("tt…:season:episode"). False when the library has no entry
    // for it or the entry already has a link; true otherwise: the resolve starts in a task of its own,
    // unless the key is cooling down, no stream addon is set, or the key is already being resolved.
    // `prewarm`: asked by the next-episode prewarm rather than a play intent (only the log line says).
    bool resolveIfNeeded(const QString& key, bool prewarm);
    // Resolves the entry (one without a link) now: the expectation sent to the series engine, one retry
    // 3 s after a transient failure. Started by resolveIfNeeded.
    QCoro::Task<void> resolve(LibraryTitle title, QString key, QUrl addon, StreamRanker ranker, bool allowTS,
                              bool prewarm);
    // The released episode after `key` (from the show's Cinemeta episode list): its library entry when
    // that has a link. Otherwise it is resolved and stored here when it may be (no retry), and nothing
    // is returned, so only an episode that already had a link is prewarmed.
    QCoro::Task<std::optional<LibraryTitle>> resolveNextEpisode(QString key);
    // The first episode of the same show in the library after `key` (a later season, or the same season
    // and a later episode), whether or not it has a link.
    std::optional<LibraryTitle> nextEpisode(const QString& key) const;

    // Episode keys being resolved now.
    const QSet<QString>& inFlight() const { return inFlight_; }
    CatalogStore* catalogStore() const { return setup_.catalogStore ? setup_.catalogStore() : nullptr; }

  private:
    enum class Verdict { resolved, noStream, transient, giveUp };
    struct Attempt {
        Verdict verdict = Verdict::giveUp;
        std::optional<LibraryTitle> title;
    };

    using Weak = std::weak_ptr<EpisodeOnDemandResolver>;
    static QCoro::Task<void> resolveTask(Weak weak, LibraryTitle title, QString key, QUrl addon,
                                         StreamRanker ranker, bool allowTS, bool prewarm, CancelToken token);
    static QCoro::Task<void> resolveNow(Weak weak, LibraryTitle title, QString key, QUrl addon,
                                        StreamRanker ranker, bool allowTS, bool prewarm, CancelToken token);
    static QCoro::Task<std::optional<LibraryTitle>> resolveNext(Weak weak, QString key, CancelToken token);
    // One resolve of the entry through the key's streams: up to four candidates.
    static QCoro::Task<Attempt> attempt(LibraryTitle entry, QString key, QUrl addon, StreamRanker ranker,
                                        bool allowTS, ResolveEnvironment env);
    // Tells the series engine to expect the file for 120 s, in a task that is not awaited.
    void sendExpectation(const QString& name) const;
    // Stores a resolved episode unless its show has left every subscribed collection.
    void storeResolved(const LibraryTitle& title, const QString& key);
    void markFailed(const QString& key);
    StreamRanker ranker() const;
    // The environment of one resolve, ended with `token`.
    ResolveEnvironment resolveEnvironment(CancelToken token) const;
    void write(const QString& line) const;

    Setup setup_;
    QSet<QString> inFlight_;
    CancelToken lifetime_;
};

} // namespace qm
