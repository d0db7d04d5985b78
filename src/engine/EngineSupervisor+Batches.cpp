// Resolve batches and the library bookkeeping around them: starting and cancelling batches, grouping the
// Plex sync requests resolved titles cause, pruning titles no published collection holds, taking a title
// or a list off Plex, asking Plex to re-read a title's subtitles, and the catalog store's callbacks.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "engine/ResolveBatchRun.h"
#include "platform/Observable.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexQuickActions.h"

namespace qm {

namespace {

// Stores a task in an observed field, telling observers only when it is another task.
void setTask(EngineSupervisor& supervisor, TaskHandle& field, TaskHandle task) {
    if (assignIfChanged(field, std::move(task))) supervisor.notifyJobsChanged();
}

// The coroutine behind each batch. Its parameters are taken by value because they must live in its
// frame across the suspensions, and `self` is asked again after each one since the supervisor may
// be gone by then.
QCoro::Task<void> runBatch(QPointer<EngineSupervisor> self, QSet<QUuid> ids,
                           std::shared_ptr<EngineSupervisor::ResolveBatchState> batch,
                           std::shared_ptr<ResolveBatchRun> run,
                           std::function<void(const QSet<QString>&)> completion, Event stored,
                           CancelToken token) {
    co_await stored.wait(); // the handles are stored before the pass starts
    // The token exists only once the task has been started, so it reaches the run here and not in
    // resolveCollections.
    run->token = token;
    if (self && self->publishPass) {
        try {
            co_await self->publishPass(run);
        } catch (const Cancelled&) {
            // A batch whose collections were all taken over ends here, but still lets go of its handles.
        }
    }
    if (self) self->endResolveBatch(std::move(ids), std::move(batch), std::move(run), std::move(completion));
}

} // namespace

// ---- Batches

void EngineSupervisor::resolveCollections(QList<CatalogCollection> collections, CatalogStore* catalogStore,
                                          QSet<QString> protectedFromPrune, bool markPublished,
                                          std::function<void(const QSet<QString>&)> completion) {
    const auto addon = config_.streamAddonURL();
    // Returns before anything is cancelled: without an add-on address or collections, batches
    // already running go on, and `completion` is not called.
    if (!addon || collections.isEmpty()) return;
    QSet<QUuid> ids;
    for (const CatalogCollection& collection : collections)
        ids.insert(collection.id);
    // The newest batch wins. Earlier handles must be taken out first: the insert below would
    // replace them, and an older batch could no longer be cancelled through resolveTasks.
    cancelResolves(ids);

    auto batch = std::make_shared<ResolveBatchState>();
    auto run = std::make_shared<ResolveBatchRun>();
    run->collections = collections;
    run->addon = *addon;
    run->catalogStore = catalogStore;
    run->protectedFromPrune = std::move(protectedFromPrune);
    run->markPublished = markPublished;
    // Shared with the handles: an id that a cancel adds to the batch's `cancelled` set is visible
    // to the running pass through the run.
    run->batch = batch;

    QPointer<EngineSupervisor> self(this);
    // Holds the task back until its handles are stored. If the pass could finish earlier,
    // endResolveBatch would find nothing to remove, and the handles inserted afterwards would stay
    // for good.
    Event stored;
    const TaskHandle task = TaskHandle::start(
        [self, ids, batch, run, completion = std::move(completion), stored](CancelToken token) {
            return runBatch(self, ids, batch, run, completion, stored, token);
        },
        life_);
    // Each collection gets its own handle, but all of them hold the same task and batch; the
    // cancel methods compare tasks to tell whether others still need it.
    for (const CatalogCollection& collection : collections)
        resolveTasks.insert(collection.id, ResolveHandle{task, batch});
    notifyJobsChanged();
    stored.set();
}

// Takes collections out of their batches without waiting. For a batch over A, B and C, cancelling
// {A, B} only notes both as cancelled, since C still holds the task; cancelling C later finds no
// other holder and cancels the task itself.
void EngineSupervisor::cancelResolves(const QSet<QUuid>& collectionIds) {
    bool changed = false;
    for (const QUuid& id : collectionIds) {
        // Taken before the search below, or the handle would match itself and the task would
        // always look shared. An id with no handle gives an empty one, known by its null batch.
        const auto handle = resolveTasks.take(id);
        if (!handle.batch) continue;
        changed = true;
        handle.batch->cancelled.insert(id);
        const bool shared =
            std::any_of(resolveTasks.cbegin(), resolveTasks.cend(),
                        [&](const ResolveHandle& other) { return other.task == handle.task; });
        if (!shared) handle.task.cancel();
    }
    if (changed) notifyJobsChanged();
}

// Unlike cancelResolves, returns only once the work on the collection has stopped, which
// unsubscribe needs before it deletes the collection.
QCoro::Task<void> EngineSupervisor::cancelResolve(QUuid collectionId) {
    QPointer<EngineSupervisor> self(this);
    const ResolveHandle handle = resolveTasks.take(collectionId);
    if (!handle.batch) co_return;
    handle.batch->cancelled.insert(collectionId);
    // Done here because endResolveBatch skips a collection whose handle is already gone.
    applyingIds.remove(collectionId);
    notifyJobsChanged();
    const bool shared = std::any_of(resolveTasks.cbegin(), resolveTasks.cend(),
                                    [&](const ResolveHandle& other) { return other.task == handle.task; });
    if (!shared) {
        handle.task.cancel();
        co_await handle.task.wait();
        co_return;
    }
    // The batch goes on for its other collections; the pass lets go of this one at its next check.
    Clock* clock = clock_;
    // Local copies, because the members cannot be read once the supervisor has gone during a
    // sleep; the loop asks `self` before each look at resolvingIds.
    const CancelToken life = life_;
    while (self && self->resolvingIds.contains(collectionId)) {
        try {
            co_await clock->sleep(kCancelPoll, life);
        } catch (const Cancelled&) {
        }
    }
}

// Lets go of what the batch still holds, telling batches apart by pointer. If batch 1 had A and B
// and batch 2 has taken over A, the end of batch 1 removes only B and leaves A's handle and its
// applyingIds entry to batch 2.
void EngineSupervisor::endResolveBatch(QSet<QUuid> ids, std::shared_ptr<ResolveBatchState> batch,
                                       std::shared_ptr<ResolveBatchRun> run,
                                       std::function<void(const QSet<QString>&)> completion) {
    bool changed = false;
    for (const QUuid& id : ids) {
        const auto it = resolveTasks.constFind(id);
        // A handle a newer batch stored for the collection stays.
        if (it == resolveTasks.cend() || it->batch != batch) continue;
        resolveTasks.erase(it);
        applyingIds.remove(id);
        changed = true;
    }
    if (changed) notifyJobsChanged();
    // Called last, even when each collection was taken over. This batch's handles are gone by now,
    // so a completion that starts a new batch for the same collections does not cancel this one.
    if (completion) completion(run->protectedFailed);
}

QCoro::Task<void> EngineSupervisor::unsubscribe(CatalogCollection collection, CatalogStore* catalogStore) {
    QPointer<EngineSupervisor> self(this);
    // The catalog store can go during the wait just as the supervisor can, so both are checked
    // after it.
    QPointer<CatalogStore> catalog(catalogStore);
    co_await cancelResolve(collection.id);
    if (!self || !catalog) co_return;
    catalog->deleteCollection(collection.id);
    // The ids are read after the deletion, so that the deleted list no longer keeps its titles;
    // those another published list holds stay.
    pruneOrphanedTitles(catalog->materialisedImdbIds());
    // Another published list of the same name still shows its Plex collection.
    const auto lists = catalog->materialisedListCollections();
    if (std::any_of(lists.cbegin(), lists.cend(),
                    [&](const CatalogCollection& other) { return other.name == collection.name; }))
        co_return;
    co_await retireCollectionNow(collection.name, collection.plexRatingKey, config_, clock_, life_);
}

// ---- Plex sync requests for resolved titles

void EngineSupervisor::noteTitlesResolved(int count) {
    pendingFlushCount += count;
    notifyJobsChanged();
    if (pendingFlushCount >= kFlushCount || lastFlushAt.msecsTo(clock_->now()) >= kFlushInterval.count()) {
        flushPendingSync();
        return;
    }
    if (!flushTask.isFinished()) return; // its flush takes these titles too
    QPointer<EngineSupervisor> self(this);
    Clock* clock = clock_;
    setTask(*this, flushTask,
            TaskHandle::start(
                [self, clock](CancelToken token) -> QCoro::Task<void> {
                    try {
                        co_await clock->sleep(kFlushInterval, token);
                    } catch (const Cancelled&) {
                    }
                    if (token.isCancelled() || !self) co_return;
                    // The handle is emptied first, since flushPendingSync cancels whatever
                    // flushTask holds and would otherwise cancel the very task that is calling it.
                    setTask(*self, self->flushTask, TaskHandle());
                    self->flushPendingSync();
                },
                life_));
}

// Ends the waiting timer whether or not anything is pending, so one group of titles is not flushed
// twice. With a count of zero no sync is requested and lastFlushAt stays as it was.
void EngineSupervisor::flushPendingSync() {
    flushTask.cancel();
    setTask(*this, flushTask, TaskHandle());
    if (pendingFlushCount <= 0) return;
    pendingFlushCount = 0;
    lastFlushAt = clock_->now();
    notifyJobsChanged();
    requestPlexSync();
}

// ---- Library bookkeeping

void EngineSupervisor::pruneOrphanedTitles(QSet<QString> keeping) {
    PlayIntentWatching* watcher = intentWatcher();
    const QSet<QString> playing = watcher ? watcher->inSession : QSet<QString>();
    QStringList toPrune;
    int kept = 0;
    for (const LibraryTitle& title : store_.titles()) {
        // A name that yields no IMDb id matches nothing in `keeping`, so such a title counts as
        // orphaned.
        const auto id = imdbId(title.name);
        if (id && keeping.contains(*id)) continue;
        if (playing.contains(title.name))
            ++kept;
        else
            toPrune.append(title.name);
    }
    if (kept > 0) {
        log_->append(QStringLiteral("[supervisor] keeping ") + QString::number(kept) +
                     QStringLiteral(" playing title(s) until playback ends"));
        QPointer<EngineSupervisor> self(this);
        // The watcher is not null here, as a title is kept only when its session set holds it. The
        // ids are read afresh when playback ends, so a title published meanwhile survives;
        // `keeping` serves only when there is no catalog store by then.
        watcher->onPlaybackEnded = [self, keeping] {
            if (!self) return;
            CatalogStore* catalog = self->catalogStore();
            self->pruneOrphanedTitles(catalog ? catalog->materialisedImdbIds() : keeping);
        };
    }
    // With nothing to remove, no sync is requested; callers that need one regardless ask for it
    // themselves.
    if (toPrune.isEmpty()) return;

    QString line = QStringLiteral("[supervisor] pruning ") + QString::number(toPrune.size()) +
                   QStringLiteral(" orphaned title(s) not in any published collection (keeping ") +
                   QString::number(keeping.size()) + QStringLiteral(" id(s)): ") +
                   toPrune.mid(0, kPruneNamesLogged).join(QStringLiteral(", "));
    // With three titles more than kPruneNamesLogged, the line ends in "+3 more".
    if (toPrune.size() > kPruneNamesLogged)
        line += QStringLiteral(" \u2026 +") + QString::number(toPrune.size() - kPruneNamesLogged) +
                QStringLiteral(" more");
    log_->append(line);
    store_.remove(QSet<QString>(toPrune.cbegin(), toPrune.cend()));
    requestPlexSync();
}

void EngineSupervisor::removeFromPlex(QString imdbId, CatalogStore* catalogStore) {
    if (!catalogStore) return;
    for (const CatalogCollection& collection : catalogStore->removeFromAllLists(imdbId))
        catalogStore->resumeIfNothingPending(collection.id, store_);
    catalogStore->clearSeriesComplete(imdbId);

    // The id is looked up both as a film's and as a series', so the caller need not say which it
    // is; an id with no episodes adds none.
    QSet<QString> names;
    if (const auto film = store_.titlesByImdb().constFind(imdbId); film != store_.titlesByImdb().cend())
        names.insert(film->name);
    for (const LibraryTitle& episode : store_.titlesBySeries().value(imdbId))
        names.insert(episode.name);
    // Files being played are not removed here. The prune below finds them again and, if no
    // published list holds them, puts their removal off until playback ends.
    if (PlayIntentWatching* watcher = intentWatcher()) names -= watcher->inSession;
    if (!names.isEmpty()) store_.remove(names);

    pruneOrphanedTitles(catalogStore->materialisedImdbIds());
    // Requested even when no file was removed, because the lists may have changed.
    requestPlexSync();
}

void EngineSupervisor::requestSubtitleReimport(LibraryTitle title, double afterSeconds) {
    const auto client = pmsClient(config_, clock_);
    if (!client) return;
    const QString folder =
        libraryFolderPath(title.season ? LibraryKind::tv : LibraryKind::movie, dataFolder_);
    const Millis delay = millisFromSeconds(afterSeconds);
    Clock* clock = clock_;
    const auto log = logSink();
    // The task captures copies and never the supervisor, and its handle is not kept, so only life_
    // can end it early. A wait cut short falls through to the request, which carries the same
    // cancelled token.
    TaskHandle::start(
        [client = *client, folder, name = title.name, delay, clock,
         log](CancelToken token) -> QCoro::Task<void> {
            if (delay > Millis(0)) {
                try {
                    co_await clock->sleep(delay, token);
                } catch (const Cancelled&) {
                }
            }
            std::optional<QString> refused;
            try {
                refused = co_await client.refreshItem(name, folder, token);
            } catch (const Cancelled&) {
                // Passed on ahead of the general handler, so that a cancelled request is not
                // logged below as made.
                throw;
            } catch (const std::exception&) {
                // Plex may not have the item yet; the request was made all the same.
            }
            log(QStringLiteral("[supervisor] requested subtitle re-import for \"") + name + u'"');
            if (refused)
                log(QStringLiteral("[supervisor] Plex refused to refresh \"") + name +
                    QStringLiteral("\": ") + *refused);
        },
        life_);
}

// ---- The catalog store's and the watcher's callbacks

void EngineSupervisor::installCatalogCallbacks(CatalogStore* catalogStore) {
    if (!catalogStore) return;
    QPointer<EngineSupervisor> self(this);
    // The callbacks hold a guarded pointer, so one that fires after the supervisor has gone does
    // nothing.
    catalogStore->onPublishedCatalogSynced = [self](QUuid id) {
        if (self) self->publishedCatalogSynced(id);
    };
    catalogStore->onPublishedMembershipShrunk = [self] {
        if (self) self->publishedMembershipShrunk();
    };
    // The watcher is looked up once, so it must be in place before this call to have its titles
    // forwarded.
    if (PlayIntentWatching* watcher = intentWatcher()) {
        watcher->onWatching = [self](const QSet<QString>& titles) {
            if (self) self->forwardWatching(titles);
        };
    }
}

void EngineSupervisor::publishedCatalogSynced(QUuid collectionId) {
    CatalogStore* catalog = catalogStore();
    if (!catalog) return;
    const CatalogCollection* found = catalog->collection(collectionId);
    if (!found || found->resolvePaused) return;
    // Copied because `found` points into the catalog store, which the work started below may
    // change. Starting a batch also cancels one already running for this collection.
    const CatalogCollection collection = *found;
    // A staged collection is worked until its publish is finished, whatever its members.
    if (catalog->stagingIds().contains(collection.id) || collectionNeedsPass(collection, *catalog))
        resolveCollections({collection}, catalog, {}, false, nullptr);
}

void EngineSupervisor::publishedMembershipShrunk() {
    CatalogStore* catalog = catalogStore();
    if (!catalog) return;
    // The prune requests a sync only if it removes something; the request after it covers a list
    // that shrank without orphaning a title.
    pruneOrphanedTitles(catalog->materialisedImdbIds());
    requestPlexSync();
}

void EngineSupervisor::forwardWatching(const QSet<QString>& titles) {
    // The library collection is brought up to date before the outer callback runs; either may be
    // absent without stopping the other.
    if (CatalogStore* catalog = catalogStore()) catalog->syncLibraryCollection(titles);
    if (onWatching) onWatching(titles);
}

} // namespace qm
