// The end of a staged collection's publish: the collection is un-staged, so every file of it becomes
// visible, and the pass waits until Plex has indexed them all, polling the file index of both library
// folders every 15 s, or sooner once Plex reports library activity.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"

namespace qm {

namespace {

// 90 minutes. The limit is checked before each poll and after each sleep step, not while a request
// is under way.
constexpr Millis kIndexWaitLimit{5'400'000};
constexpr Millis kIndexPollStep{500};
constexpr Millis kPollAfterActivity{3000};
constexpr Millis kPollInterval{15'000};

} // namespace

QCoro::Task<void> EngineSupervisor::finishPlexIndexing(CatalogCollection collection,
                                                       CatalogStore* catalogStore,
                                                       std::shared_ptr<ResolveBatchState> batch,
                                                       CancelToken token) {
    // The supervisor and the catalog can each go away during the long wait below, so both are held
    // weakly and tested again after it.
    QPointer<EngineSupervisor> self(this);
    QPointer<CatalogStore> catalog(catalogStore);
    const QUuid id = collection.id;
    if (!catalog || batch->cancelled.contains(id)) co_return;
    // The current member list decides the names; the log line keeps the name the pass started with.
    const CatalogCollection* current = catalog->collection(id);
    const QSet<QString> names = libraryFileNames(current ? *current : collection);
    catalog->unstage(id);
    if (!catalog->plexDelivery().contains(id)) catalog->markPlexPlayable(id);
    log_->append(QStringLiteral("[supervisor] \"") + collection.name +
                 QStringLiteral("\" fully published — finishing Plex indexing"));
    // Asked for only after the un-staging, so that the pass finds the collection's files no longer
    // held back.
    requestPlexSync();
    applyingIds.insert(id);
    notifyJobsChanged();

    // The wait reports no outcome: it returns the same way when all names are indexed and when the
    // time limit passes. The collection therefore leaves applyingIds even if Plex never lists some
    // file.
    co_await waitForPlexIndex(names, int(names.size()), collection, batch, token);
    if (!self) co_return;
    if (catalog) catalog->markPlexMetadataReady(id);
    applyingIds.remove(id);
    notifyJobsChanged();
}

// An id counts as a film, as a series with all its stored episodes, or as nothing when the library
// holds no title for it, so unresolved members never hold up the wait.
QSet<QString> EngineSupervisor::libraryFileNames(const CatalogCollection& collection) const {
    QSet<QString> names;
    for (const QString& id : collection.itemImdbIds) {
        if (const auto film = store_.titlesByImdb().constFind(id); film != store_.titlesByImdb().cend())
            names.insert(film->name);
        for (const LibraryTitle& episode : store_.titlesBySeries().value(id))
            names.insert(episode.name);
    }
    return names;
}

QCoro::Task<void> EngineSupervisor::waitForPlexIndex(QSet<QString> names, int target,
                                                     CatalogCollection collection,
                                                     std::shared_ptr<ResolveBatchState> batch,
                                                     CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    const auto client = pmsClient(config_, clock_);
    if (!client || names.isEmpty()) co_return;
    // Clock and folder paths are fetched before the first suspension; afterwards members may be
    // reached only through self, once ended() has shown that it still exists.
    Clock* clock = clock_;
    const QString filmFolder = libraryFolderPath(LibraryKind::movie, dataFolder_);
    const QString seriesFolder = libraryFolderPath(LibraryKind::tv, dataFolder_);
    // The index is keyed by file name alone, while an episode's name holds its show and season folders.
    QStringList fileNames;
    // A list, not a set, so that equal file names keep their own places. "A/S01/E01.mkv" and
    // "B/S01/E01.mkv" give two entries "E01.mkv"; as a set they would count once and never reach a
    // target of 2.
    for (const QString& name : names)
        fileNames.append(PMSClient::lastPathComponent(name));
    const QDateTime deadline = clock->now().addMSecs(kIndexWaitLimit.count());
    const auto ended = [&] {
        return !self || token.isCancelled() || batch->cancelled.contains(collection.id);
    };

    for (;;) {
        if (ended() || clock->now() >= deadline) co_return;
        // A failed request leaves its index empty and only spoils this round; the next poll asks
        // for both folders again. Cancellation instead ends the wait.
        bool answered = true;
        PMSClient::FileIndex films;
        PMSClient::FileIndex series;
        try {
            films = co_await client->fileIndex(filmFolder, token);
        } catch (const Cancelled&) {
            co_return;
        } catch (...) {
            answered = false;
        }
        try {
            series = co_await client->fileIndex(seriesFolder, token);
        } catch (const Cancelled&) {
            co_return;
        } catch (...) {
            answered = false;
        }
        const auto indexed = std::count_if(fileNames.cbegin(), fileNames.cend(), [&](const QString& name) {
            return films.contains(name) || series.contains(name);
        });
        if (answered && indexed >= target) co_return;

        // Taken after both replies, so the pause is counted from the end of a poll however long
        // the requests took.
        const QDateTime lastPoll = clock->now();
        for (;;) {
            try {
                // Short steps because a collection cancelled in the batch does not wake the sleep;
                // ended() notices it at the next step.
                co_await clock->sleep(kIndexPollStep, token);
            } catch (const Cancelled&) {
                co_return;
            }
            const QDateTime now = clock->now();
            if (ended() || now >= deadline) co_return;
            // Safe to reach through self only because ended() was tested just above, with no
            // suspension in between. The watcher is fetched anew at each step and may be absent,
            // which leaves the plain interval.
            const PlayIntentWatching* watcher = self->intentWatcher();
            const bool activity = watcher && watcher->lastTimelineEvent > lastPoll;
            const qint64 since = lastPoll.msecsTo(now);
            // Activity 1 s after the last poll brings the next one at about 3 s, activity after 8
            // s brings it at the next half-second step, and without activity it comes at about 15
            // s.
            if ((activity && since >= kPollAfterActivity.count()) || since >= kPollInterval.count()) break;
        }
    }
}

} // namespace qm
