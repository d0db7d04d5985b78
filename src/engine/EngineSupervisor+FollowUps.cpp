// Follow-up retries: which published collections still miss titles, and the one delayed retry that the
// end of every publish pass books for those of its collections that do.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"

namespace qm {

namespace {

// Sleeps out the delay, then hands the collections still due to a new resolve pass. The supervisor
// and the catalog are held through QPointer because either may be gone by the time the sleep ends.
QCoro::Task<void> runFollowUp(QPointer<EngineSupervisor> self, QPointer<CatalogStore> catalog, Clock* clock,
                              QSet<QUuid> due, Millis delay, CancelToken token) {
    try {
        co_await clock->sleep(std::max(delay, Millis(0)), token);
    } catch (const Cancelled&) {
    }
    // A cancelled follow-up leaves followUpScheduledIds alone: scheduleFollowUp fills the set anew
    // right after cancelling, and subtracting here could take out ids of the newer booking.
    if (token.isCancelled()) co_return;
    if (self && catalog && self->state() == EngineState::running) {
        QList<CatalogCollection> retry;
        // The collections are read afresh after the wait, so one deleted meanwhile drops out, and
        // one already being resolved is not started twice.
        for (const CatalogCollection& collection : catalog->collections())
            if (due.contains(collection.id) && !self->resolvingIds.contains(collection.id))
                retry.append(collection);
        if (!retry.isEmpty()) self->resolveCollections(retry, catalog, {}, false, nullptr);
    }
    if (!self) co_return;
    // Reached also when the engine wasn't running or nothing was left to retry, so that no id
    // stays marked as scheduled once its task is over.
    self->followUpScheduledIds.subtract(due);
    self->notifyJobsChanged();
}

} // namespace

// Titles in back-off don't count as work: with a and b pending and a cooling down, b alone makes
// this true; with only a pending it is false, except for a catalog list.
bool EngineSupervisor::collectionNeedsPass(const CatalogCollection& collection,
                                           const CatalogStore& catalogStore) const {
    QSet<QString> cooling;
    for (const QString& id : collection.itemImdbIds)
        if (catalogStore.isCoolingDown(id)) cooling.insert(id);
    // A catalog list refills the place of a title in back-off from further pages.
    if (collection.source.kind == CollectionSource::Kind::stremioCatalog && !cooling.isEmpty()) return true;
    // When set, pendingIds replaces the catalog store's own rule; it is given the cooling ids, and
    // its answer is not filtered again.
    if (pendingIds) return !pendingIds(collection.itemImdbIds, cooling, store_, catalogStore).isEmpty();
    const QStringList pending = catalogStore.pendingItems(collection, store_);
    return std::any_of(pending.cbegin(), pending.cend(),
                       [&](const QString& id) { return !cooling.contains(id); });
}

QList<CatalogCollection> EngineSupervisor::collectionsMissingTitles(const CatalogStore& catalogStore) const {
    QList<CatalogCollection> missing;
    for (const CatalogCollection& collection : catalogStore.materialisedCollections()) {
        if (collection.resolvePaused) continue;
        // A collection still revealed in waves is worked until its publish is finished.
        if (catalogStore.stagingIds().contains(collection.id) ||
            collectionNeedsPass(collection, catalogStore))
            missing.append(collection);
    }
    return missing;
}

void EngineSupervisor::scheduleFollowUp(QList<CatalogCollection> collections, QHash<QUuid, int> resolved,
                                        CatalogStore* catalogStore,
                                        std::shared_ptr<ResolveBatchState> batch) {
    if (!catalogStore) return;
    QList<QUuid> due;
    Millis delay(0);
    bool changed = false;
    for (const CatalogCollection& passed : collections) {
        const QUuid id = passed.id;
        // Skipped before anything is touched: a cancelled collection keeps its attempt count and
        // any booking.
        if (batch && batch->cancelled.contains(id)) continue;
        const CatalogCollection* current = catalogStore->collection(id);
        if (!current || !catalogStore->materialisedIds().contains(id) || current->resolvePaused ||
            !collectionNeedsPass(*current, *catalogStore)) {
            changed |= followUpAttempts.remove(id);
            changed |= followUpScheduledIds.remove(id);
            continue;
        }
        // Progress starts the count over: a collection at 2 attempts that resolved a title goes
        // back to 0, waits kFollowUpDelays[0] and is stored as 1.
        if (resolved.value(id) >= 1) followUpAttempts.insert(id, 0);
        const int attempts = followUpAttempts.value(id);
        // Once the attempts are used up, nothing more is booked until a pass resolves a title or
        // the entry is removed above.
        if (attempts >= kFollowUpAttempts) continue;
        followUpAttempts.insert(id, attempts + 1);
        changed = true;
        due.append(id);
        // One task serves them all, so the longest delay wins; kFollowUpDelays needs an entry for
        // every count below kFollowUpAttempts.
        delay = std::max(delay, kFollowUpDelays[attempts]);
    }
    // Returning here leaves a follow-up booked earlier running.
    if (due.isEmpty()) {
        if (changed) notifyJobsChanged();
        return;
    }

    log_->append(QStringLiteral("[supervisor] ") + QString::number(due.size()) +
                 QStringLiteral(" collection(s) still missing titles — retrying in ") +
                 QString::number(delay.count() / 1000) + u's');
    followUpTask.cancel();
    followUpScheduledIds = QSet<QUuid>(due.cbegin(), due.cend());
    QPointer<EngineSupervisor> self(this);
    QPointer<CatalogStore> catalog(catalogStore);
    Clock* clock = clock_;
    QSet<QUuid> dueIds = followUpScheduledIds;
    followUpTask = TaskHandle::start(
        [self, catalog, clock, dueIds, delay](CancelToken token) {
            return runFollowUp(self, catalog, clock, dueIds, delay, token);
        },
        life_);
    notifyJobsChanged();
}

} // namespace qm
