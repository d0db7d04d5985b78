#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "core/LibraryTitle.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StreamResolver.h"
#include "resolve/StremioResolver.h"

namespace qm {

class CatalogStore;
class LibraryStore;

// One show for one pass of a collection resolve: loads its episode list afresh, walks its seasons in
// order, asks once per season whether the addons list anything for it, and resolves every released
// episode the library lacks (or holds with another Real-Debrid key) that is not cooling down after a
// failure. Each resolved episode goes to onEpisode at once. Failures slow the shared pace; three in a
// row pause the rest of the show until a later pass. When every released episode is resolved or
// resting, the show is marked complete in the catalog store.
//
// Main thread. The caller keeps the object alive while run() runs; run() is called once. When a store
// goes away meanwhile, run() ends with Cancelled, as it does when env.token is cancelled at a wait.
class SeriesResolve {
  public:
    enum class Verdict {
        progressed, // at least one episode resolved
        noProgress, // nothing resolved and no transient failure
        transient,  // nothing resolved, and a transient failure happened or the show was paused
        noListing,  // Cinemeta has no record of the show
    };
    struct Result {
        Verdict verdict = Verdict::noProgress;
        QList<LibraryTitle> inserted; // empty unless progressed
    };

    static constexpr int kFailuresBeforePause = 3;

    SeriesResolve(QString seriesId, QUrl addon, StreamRanker ranker, bool allowTS, CatalogStore& catalogStore,
                  LibraryStore& store, std::shared_ptr<StreamResolver::ResolvePace> pace,
                  std::function<bool()> shouldStop, std::function<void(const LibraryTitle&)> onEpisode,
                  std::function<void(const QString&)> log, ResolveEnvironment env = {});

    QCoro::Task<Result> run();

    // The key of a season's vetting record: the show id, ":s" and the season number.
    static QString seasonKey(const QString& seriesId, int season);

    const QString seriesId;
    const QUrl addon;
    const StreamRanker ranker;
    const bool allowTS;
    const std::shared_ptr<StreamResolver::ResolvePace> pace;

  private:
    QCoro::Task<void> resolveSeason(int season);
    QCoro::Task<bool> seasonHasStreams(int season, EpisodeMeta firstEpisode);
    QCoro::Task<void> resolveEpisode(EpisodeMeta episode);
    void noteTransient(bool backOff, const QString& message);
    bool allReleasedSettled() const;
    bool isSettled(const EpisodeMeta& episode) const;
    bool isReleased(const EpisodeMeta& episode) const;
    // Cancelled, the caller's stop, paused, or the show left every subscribed collection.
    bool mustLeave() const;
    // Throws Cancelled when a store has gone.
    void requireStores() const;
    void write(const QString& line) const;

    QPointer<CatalogStore> catalogStore_;
    QPointer<LibraryStore> store_;
    std::function<bool()> shouldStop_;
    std::function<void(const LibraryTitle&)> onEpisode_;
    std::function<void(const QString&)> log_;
    ResolveEnvironment env_;
    StremioResolver resolver_; // the season checks
    SeriesSkeleton skeleton_;  // loaded by run()

    QList<LibraryTitle> inserted_;
    bool anyTransient_ = false;
    int consecutiveTransient_ = 0;
    bool aborted_ = false;
};

} // namespace qm
