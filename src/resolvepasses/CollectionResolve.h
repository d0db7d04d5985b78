#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "core/CatalogCollection.h"
#include "core/LibraryTitle.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/StreamResolver.h"
#include "resolvepasses/PassSupport.h"

namespace qm {

class ActivityLog;
class CatalogStore;
class LibraryStore;

// Resolves the members of one subscribed collection into library titles, for one publish pass. The run
// works the collection's pending ids in passes: films through the paced film batch, shows one after
// another through a SeriesResolve, all sharing one pace. After each pass the verdicts go to the catalog
// store: a no-stream (or no-listing) verdict confirmed by the catalog health probe marks the title
// failed and, in a collection fed by a Stremio catalog, removes it, whose place is then filled from
// further catalog pages once nothing is pending; transient failures are retried in the next pass, after
// a pause of 4 s doubling to 60 s, and a title's third one defers it to a later run. Every resolved
// title goes to onResolved at once; progress goes to `log`.
//
// Main thread. The caller keeps the object alive while run() runs; run() is called once. A cancelled
// env.token (or shouldStopHere) ends the run at its next check; every change of the stores is whole,
// so a run ended anywhere leaves them consistent, and the summary lines and the activity event are
// still written.
class CollectionResolve {
  public:
    struct Setup {
        CatalogCollection collection; // as it stood when the run was made
        QUrl addon;                   // the primary stream addon
        StreamRanker ranker;
        bool allowTS = false;
        LibraryStore* store = nullptr;        // required
        CatalogStore* catalogStore = nullptr; // required
        // Never marked failed, dropped or removed: their verdicts are held and returned.
        QSet<QString> protectedIds;
        std::function<bool()> shouldStopHere; // true once this collection's resolve must end
        std::function<void(const QString&)> log;
        std::function<void(const QList<LibraryTitle>&)> onResolved;
        // Clock, resolve cache, provider health and registry, the resolvers' log and the run's token.
        ResolveEnvironment env;
        ActivityLog* activity = nullptr; // ActivityLog::shared()
    };
    struct Result {
        QList<LibraryTitle> resolved;
        int failed = 0;
        QSet<QString> protectedFailed;
    };

    static constexpr int kAttemptsBeforeDeferral = 3;
    static constexpr int kMaxExtraPages = 5;
    static constexpr qint64 kFirstPauseSeconds = 4;
    static constexpr qint64 kLongestPauseSeconds = 60;

    explicit CollectionResolve(Setup setup);

    QCoro::Task<Result> run();

    const CatalogCollection collection;
    const std::shared_ptr<StreamResolver::ResolvePace> pace;

  private:
    struct FilmOutcome {
        QList<StreamResolver::MovieBatchResult::NoStreamFilm> noStream;
        QStringList transient;
    };
    struct ShowOutcome {
        QStringList noListing;
        QStringList transient;
    };

    void refillPending();
    QCoro::Task<bool> runPass();
    QStringList workableIds();
    QCoro::Task<FilmOutcome> resolveFilms(QStringList ids);
    QCoro::Task<ShowOutcome> resolveShows(QStringList ids);
    void applyNoStream(const QStringList& ids, bool confirmed, const QString& noun, const QString& reason,
                       const QString& keptNote);
    void noteTransients(const QStringList& ids);
    QCoro::Task<bool> backOffIfBusy(QStringList transientIds);
    QCoro::Task<bool> backfillPage();

    bool stopRequested() const;
    // Why a run resolved nothing, for its summary line.
    QString noneResolvedReason(bool stopped, qsizetype pendingAtStart) const;
    void requireStores() const;
    // Takes the run's removals and additions to the collection's stored items.
    void storeMembership(const QSet<QString>& removed, const QStringList& added);
    void write(const QString& line) const;
    // The collection's name in double quotation marks.
    QString quoted() const;
    void recordActivity() const;

    Setup setup_;
    QPointer<LibraryStore> store_;
    QPointer<CatalogStore> catalogStore_;

    QStringList workingIds_;
    QSet<QString> seenIds_;
    QStringList pendingIds_;
    QHash<QString, int> transientAttempts_;
    QSet<QString> deferredIds_;
    QSet<QString> noStreamSkip_;
    QSet<QString> coolingSkip_;
    QSet<QString> unreleasedSkip_;
    QSet<QString> seriesNoProgressSkip_;
    QList<LibraryTitle> allResolved_;
    int totalFailed_ = 0;
    qint64 skip_ = 0;
    int extraPages_ = 0;
    QSet<QString> protectedFailed_;
    int backoffPasses_ = 0;
};

} // namespace qm
